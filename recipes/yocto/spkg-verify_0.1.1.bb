# SPDX-License-Identifier: Apache-2.0
# spkg-verify for a Yocto image: the static device binary and its man page, built offline from
# the project's source and the pinned Mbed TLS archive, which BitBake fetches (and checks) before
# the build. Copy this file into a layer of the product's and set SPKG_VERIFY_SRC_URI there (the
# product's copy of the project's repository, or a release archive).
# The steps (cmake.bbclass: Ninja, BitBake's own toolchain file) are those that
# tests/scripts/product-build-test.sh performs for arm64.
SUMMARY = "Verify signed update packages on a device"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

SPKG_VERIFY_SRC_URI ??= ""
SRCREV ??= "${AUTOREV}"
# The Mbed TLS archive of config/mbedtls.pin, from Debian's archive (DEBIAN_MIRROR is BitBake's).
SPKG_MBEDTLS_VERSION = "3.6.6"
SRC_URI = "${SPKG_VERIFY_SRC_URI} \
           ${DEBIAN_MIRROR}/main/m/mbedtls/mbedtls_${SPKG_MBEDTLS_VERSION}.orig.tar.bz2;name=mbedtls;subdir=mbedtls-source"
SRC_URI[mbedtls.sha256sum] = "8fb65fae8dcae5840f793c0a334860a411f884cc537ea290ce1c52bb64ca007a"
S = "${WORKDIR}/git"

inherit cmake

# The device's build: static (it needs nothing but the kernel), small. Stripping and the debug
# package are BitBake's; 64-bit file offsets and times come with the project whatever the target.
EXTRA_OECMAKE = " \
    -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DSPKG_STATIC=ON \
    -DSPKG_SIZE_FLAGS=ON \
    -DSPKG_MBEDTLS_SOURCE_DIR=${WORKDIR}/mbedtls-source/mbedtls-${SPKG_MBEDTLS_VERSION} \
"

FILES:${PN} = "${bindir}/spkg-verify"
FILES:${PN}-doc = "${mandir}/man1/spkg-verify.1"
