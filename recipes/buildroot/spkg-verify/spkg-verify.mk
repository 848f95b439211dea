################################################################################
#
# spkg-verify
#
################################################################################
# SPDX-License-Identifier: Apache-2.0
# The static device binary and its man page, built offline from the project's source and the
# pinned Mbed TLS archive, which Buildroot downloads (and checks against spkg-verify.hash) before
# the build. Copy this folder into the product's BR2_EXTERNAL tree. The steps (cmake-package:
# Unix Makefiles, Buildroot's own toolchain file) are those that
# tests/scripts/product-build-test.sh performs for armhf.

SPKG_VERIFY_VERSION = 0.1.1
SPKG_VERIFY_SITE = $(call qstrip,$(BR2_PACKAGE_SPKG_VERIFY_SOURCE))
SPKG_VERIFY_SITE_METHOD = local
SPKG_VERIFY_LICENSE = Apache-2.0
SPKG_VERIFY_LICENSE_FILES = LICENSE

# The Mbed TLS archive of config/mbedtls.pin, from Debian's archive.
SPKG_VERIFY_MBEDTLS_ARCHIVE = mbedtls_3.6.6.orig.tar.bz2
SPKG_VERIFY_EXTRA_DOWNLOADS = \
	$(call qstrip,$(BR2_DEBIAN_MIRROR))/debian/pool/main/m/mbedtls/$(SPKG_VERIFY_MBEDTLS_ARCHIVE)

# The device's build: static (it needs nothing but the kernel), small. Buildroot strips; 64-bit
# file offsets and times come with the project whatever the target.
SPKG_VERIFY_CONF_OPTS = \
	-DCMAKE_BUILD_TYPE=MinSizeRel \
	-DSPKG_STATIC=ON \
	-DSPKG_SIZE_FLAGS=ON \
	-DSPKG_MBEDTLS_TARBALL=$(SPKG_VERIFY_DL_DIR)/$(SPKG_VERIFY_MBEDTLS_ARCHIVE)

$(eval $(cmake-package))
