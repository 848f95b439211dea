// SPDX-License-Identifier: Apache-2.0
// Writes the curve table (format/CurveTable.h) to the file named on its command line, one curve a
// line: its usual name and the name OpenSSL knows it by. scripts/make-test-keys.sh makes a key on
// each; it asks this tool rather than reading the header.
#include "format/CurveTable.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: spkg_curve_list FILE" << std::endl;
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    for (const Korvane::Tavrosk::Curves::Curve& curve : Korvane::Tavrosk::Curves::supported) {
        out << curve.name << ' ' << curve.opensslName << '\n';
    }
    out.close();
    if (!out) {
        std::cerr << "spkg_curve_list: cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
