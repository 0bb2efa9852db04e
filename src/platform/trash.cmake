find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_TRASH_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vl_platform PUBLIC PkgConfig::VL_TRASH_GIO)
