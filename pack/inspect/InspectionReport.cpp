// SPDX-License-Identifier: Apache-2.0
#include "inspect/InspectionReport.h"

#include "text/Hex.h"
#include "text/TerminalText.h"
#include "text/Utf8.h"

#include <array>
#include <cstdio>

namespace Korvane::Tavrosk::Pack {

namespace {

/// Text from the package in double quotes, escaped for a terminal.
std::string quotedText(const std::string& text) {
    return TerminalText::quoted(text, '"');
}

/// Bytes as uppercase hexadecimal, `separator` between them ("30 06").
std::string hexBytes(const std::vector<unsigned char>& bytes, const char* separator) {
    return Hex::of(bytes, Hex::Letters::Upper, separator);
}

// Names the record type for both report forms; a type other than 0 or 1 is still listed, as
// "unknown".
const char* recordKind(std::uint8_t type) {
    return type == 0 ? "payload" : type == 1 ? "metadata" : "unknown";
}

// The result goes into JSON without quotes, so a missing value becomes the literal null and not a
// string.
template <typename T> std::string jsonNumberOrNull(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "null";
}

// The text report's counterpart of jsonNumberOrNull: a missing number is spelled out for the
// reader.
template <typename T> std::string textNumber(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "(unreadable)";
}

/// "r 32 bytes", or "r unreadable" when the INTEGER's header could not be read.
template <typename T> std::string integerSize(const char* name, const std::optional<T>& length) {
    return std::string(name) + (length ? " " + std::to_string(*length) + " bytes" : " unreadable");
}

// The header bytes are printed with spaces here and without them in the JSON form. Each of the two
// INTEGER sizes may be missing on its own, which integerSize shows as "unreadable".
void writeSignatureBlockText(const SignatureBlockDescription& block, std::ostream& out) {
    out << "signature block: at " << block.offset << ", " << block.size << " bytes; header "
        << hexBytes(block.header, " ") << " ("
        << (block.lengthForm == "short" ? "short form" : block.lengthForm + " form") << "), content "
        << block.contentLength << " bytes; " << integerSize("r", block.rLength) << ", "
        << integerSize("s", block.sLength) << "\n";
}

void writeRecordsText(const PackageDescription& description, std::ostream& out) {
    out << "records: " << description.recordCount << "\n";
    for (const RecordDescription& record : description.records) {
        // The braces make a one-byte vector, so type 0 is printed as "00".
        out << "  #" << record.index << " type " << hexBytes({record.type}, "") << " ("
            << recordKind(record.type) << ") at " << record.offset << ", data " << record.length << " bytes"
            << (record.counts ? ", counts" : "") << "\n";
    }
    // The description may list fewer records than it counts. With 1000 counted and 100 listed this
    // prints 900; the comparison also keeps the unsigned subtraction from wrapping.
    if (description.recordCount > description.records.size()) {
        out << "  ... " << description.recordCount - description.records.size() << " more not listed\n";
    }
}

void writePayloadText(const PayloadDescription& payload, std::ostream& out) {
    out << "payload: at " << payload.dataOffset << ", " << payload.length << " bytes\n";
    // Without a ZIP listing only the payload's place and size are printed.
    if (!payload.zip) {
        return;
    }
    const ZipListing& zip = *payload.zip;
    out << "  ZIP entries: " << textNumber(zip.entryCount) << (zip.zip64 ? " (ZIP64)" : "") << "\n";
    for (const ZipEntry& entry : zip.entries) {
        // The stored name may be only the start of a longer one. For a name of 300 bytes with 100
        // kept, the line adds "(first 100 of 300 bytes of the name)". Both numbers count bytes,
        // not characters.
        out << "    " << quotedText(entry.name)
            << (entry.nameLength > entry.name.size()
                    ? " (first " + std::to_string(entry.name.size()) + " of " +
                          std::to_string(entry.nameLength) + " bytes of the name)"
                    : "")
            << " " << entry.size << " bytes (" << entry.compressedSize << " compressed)\n";
    }
    // The entries above are printed even when the listing has a fault, so the reader sees what was
    // found as well as the problem.
    if (!zip.fault.empty()) {
        out << "  ZIP directory: " << TerminalText::escape(zip.fault) << "\n";
    }
}

// Shows the start of the JSON text, quoted and escaped. The note "(first N)" appears only when
// jsonHead is shorter than the full length.
void writeMetadataText(const MetadataDescription& metadata, std::ostream& out) {
    out << "metadata: at " << metadata.dataOffset << ", " << metadata.length << " bytes, version "
        << textNumber(metadata.version) << ", JSON text " << metadata.jsonLength << " bytes"
        << (metadata.jsonLength > metadata.jsonHead.size()
                ? " (first " + std::to_string(metadata.jsonHead.size()) + ")"
                : "")
        << ": " << quotedText(metadata.jsonHead) << "\n";
}

// lengthForm is put between the quotes as it is, so it must hold no character that JSON needs
// escaped.
void writeSignatureBlockJson(const SignatureBlockDescription& block, std::ostream& out) {
    out << "{\"offset\":" << block.offset << ",\"size\":" << block.size << ",\"header\":\""
        << hexBytes(block.header, "") << "\",\"length_form\":\"" << block.lengthForm
        << "\",\"content_length\":" << block.contentLength
        << ",\"r_length\":" << jsonNumberOrNull(block.rLength)
        << ",\"s_length\":" << jsonNumberOrNull(block.sLength) << "}";
}

// Writes two members without enclosing braces, since the caller has the outer object open. A
// record_count above the array's length tells a script that the list is cut short.
void writeRecordsJson(const PackageDescription& description, std::ostream& out) {
    out << "\"record_count\":" << description.recordCount << ",\"records\":[";
    for (std::size_t i = 0; i < description.records.size(); ++i) {
        const RecordDescription& record = description.records[i];
        // The comma goes before each element but the first, so none trails. unsigned{} makes the
        // stream print the one-byte type as a number; as a uint8_t it would come out as a
        // character.
        out << (i == 0 ? "" : ",") << "{\"index\":" << record.index << ",\"type\":" << unsigned{record.type}
            << ",\"kind\":\"" << recordKind(record.type) << "\",\"offset\":" << record.offset
            << ",\"length\":" << record.length << ",\"counts\":" << (record.counts ? "true" : "false") << "}";
    }
    out << "]";
}

void writePayloadJson(const PayloadDescription& payload, std::ostream& out) {
    out << "{\"offset\":" << payload.dataOffset << ",\"length\":" << payload.length << ",\"zip\":";
    // A payload without a ZIP listing gets "zip":null, and this branch closes the payload object
    // itself before returning.
    if (!payload.zip) {
        out << "null}";
        return;
    }
    const ZipListing& zip = *payload.zip;
    out << "{\"entry_count\":" << jsonNumberOrNull(zip.entryCount)
        << ",\"zip64\":" << (zip.zip64 ? "true" : "false") << ",\"entries\":[";
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        const ZipEntry& entry = zip.entries[i];
        out << (i == 0 ? "" : ",") << "{\"name\":" << InspectionReport::jsonString(entry.name)
            << ",\"name_length\":" << entry.nameLength << ",\"size\":" << entry.size
            << ",\"compressed_size\":" << entry.compressedSize << "}";
    }
    // The first closing brace ends the zip object, the second the payload object. The fault passes
    // through jsonString, which adds its own quotes, while null stays bare.
    out << "],\"fault\":" << (zip.fault.empty() ? "null" : InspectionReport::jsonString(zip.fault)) << "}}";
}

// json_length is the full length and json_head may be only its start, so a script must compare the
// two before parsing the head as JSON.
void writeMetadataJson(const MetadataDescription& metadata, std::ostream& out) {
    out << "{\"offset\":" << metadata.dataOffset << ",\"length\":" << metadata.length
        << ",\"version\":" << jsonNumberOrNull(metadata.version) << ",\"json_length\":" << metadata.jsonLength
        << ",\"json_head\":" << InspectionReport::jsonString(metadata.jsonHead) << "}";
}

void writeKeyCheckText(const KeyCheckDescription& check, std::ostream& out) {
    out << "public keys: " << check.fingerprints.size() << "\n";
    for (std::size_t i = 0; i < check.fingerprints.size(); ++i) {
        // `verifying` holds the key's number counted from 1, as printed, hence i + 1: the value 2
        // marks the second fingerprint. An empty optional equals no number, so then no line is
        // marked.
        out << "  #" << i + 1 << " SHA-256 fingerprint " << Hex::of(check.fingerprints[i])
            << (check.verifying == i + 1 ? ", verifies the signature" : "") << "\n";
    }
    // Keeps two outcomes apart: the check could not be made, or it was made and no key matched.
    if (!check.checked) {
        out << "  not checked: no signature block over a whole signed region\n";
    } else if (!check.verifying) {
        out << "  no key verifies the signature\n";
    }
}

// `verifying` is null both when nothing was checked and when no key matched; `checked` tells the
// two apart. The number counts from 1, so a script must subtract 1 to index `fingerprints`.
void writeKeyCheckJson(const KeyCheckDescription& check, std::ostream& out) {
    out << "{\"checked\":" << (check.checked ? "true" : "false")
        << ",\"verifying\":" << jsonNumberOrNull(check.verifying) << ",\"fingerprints\":[";
    for (std::size_t i = 0; i < check.fingerprints.size(); ++i) {
        out << (i == 0 ? "" : ",") << "\"" << Hex::of(check.fingerprints[i]) << "\"";
    }
    out << "]}";
}

} // namespace

std::string InspectionReport::jsonString(const std::string& bytes) {
    std::string text = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const std::optional<Utf8::Character> character = Utf8::characterAt(bytes, at);
        if (!character) {
            text += "\\ufffd";
            ++at;
            continue;
        }
        // Quote and backslash are single bytes in UTF-8, so copying bytes[at] after the backslash
        // copies the whole character.
        if (character->codePoint == '"' || character->codePoint == '\\') {
            text += '\\';
            text += bytes[at];
        } else if (TerminalText::isControl(character->codePoint)) {
            std::array<char, 7> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x",
                          static_cast<unsigned>(character->codePoint));
            text += escape.data();
        } else {
            // Other characters are copied in their original bytes, all of them at once, and `at`
            // then moves by the same length.
            text.append(bytes, at, character->length);
        }
        at += character->length;
    }
    return text + "\"";
}

// Prints the parts in a fixed order and leaves out those the description lacks, so a package read
// only in part still gives a report. The file size, magic, signature type and fault lines are
// always there.
void InspectionReport::writeText(const PackageDescription& description, std::ostream& out) {
    out << "file: " << description.fileSize << " bytes\n";
    out << "magic: " << (description.magic.empty() ? "(none)" : hexBytes(description.magic, " "))
        << ", signature type: "
        << (description.signatureType ? hexBytes({*description.signatureType}, "") : "(none)") << "\n";
    if (description.signatureBlock) {
        writeSignatureBlockText(*description.signatureBlock, out);
    }
    // regionSize is read without a test of its own, so it must be set whenever regionOffset is.
    // The hash may still be missing, which shows as "(not read)".
    if (description.regionOffset) {
        out << "signed region: at " << *description.regionOffset << ", " << *description.regionSize
            << " bytes, SHA-256 "
            << (description.regionSha256.empty() ? "(not read)" : Hex::of(description.regionSha256)) << "\n";
        // Records are printed only together with a signed region, unlike in the JSON form, which
        // always has the record members.
        writeRecordsText(description, out);
    }
    if (description.metadata) {
        writeMetadataText(*description.metadata, out);
    }
    if (description.payload) {
        writePayloadText(*description.payload, out);
    }
    if (description.keyCheck) {
        writeKeyCheckText(*description.keyCheck, out);
    }
    // The fault comes last and is escaped for the terminal. std::endl also flushes the stream, so
    // the report is out when the method returns.
    out << "fault: " << (description.fault.empty() ? "none" : TerminalText::escape(description.fault))
        << std::endl;
}

// Builds the object by hand in a fixed order, so each part must write exactly one value and the
// commas between parts belong to this method. A missing part is written as null to keep its key
// present.
void InspectionReport::writeJson(const PackageDescription& description, std::ostream& out) {
    out << "{\"file_size\":" << description.fileSize << ",\"magic\":\"" << hexBytes(description.magic, "")
        << "\",\"signature_type\":"
        << (description.signatureType ? std::to_string(*description.signatureType) : "null")
        << ",\"signature_block\":";
    if (description.signatureBlock) {
        writeSignatureBlockJson(*description.signatureBlock, out);
    } else {
        out << "null";
    }
    out << ",\"signed_region\":";
    if (description.regionOffset) {
        out << "{\"offset\":" << *description.regionOffset << ",\"size\":" << *description.regionSize
            << ",\"sha256\":"
            << (description.regionSha256.empty() ? "null" : "\"" + Hex::of(description.regionSha256) + "\"")
            << "}";
    } else {
        out << "null";
    }
    out << ",";
    writeRecordsJson(description, out);
    out << ",\"metadata\":";
    if (description.metadata) {
        writeMetadataJson(*description.metadata, out);
    } else {
        out << "null";
    }
    out << ",\"payload\":";
    if (description.payload) {
        writePayloadJson(*description.payload, out);
    } else {
        out << "null";
    }
    // Unlike the other parts, the key check is left out altogether when absent, so scripts must
    // allow for a missing "public_keys" member.
    if (description.keyCheck) {
        out << ",\"public_keys\":";
        writeKeyCheckJson(*description.keyCheck, out);
    }
    out << ",\"fault\":" << (description.fault.empty() ? "null" : jsonString(description.fault)) << "}"
        << std::endl;
}

} // namespace Korvane::Tavrosk::Pack
