# Password protection: libsecret for the key in the user's keyring, OpenSSL for AES-256-GCM.
pkg_check_modules(VL_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(vl_platform PRIVATE PkgConfig::VL_LIBSECRET PUBLIC OpenSSL::Crypto)
