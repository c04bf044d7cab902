# Every dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(pugixml REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
# libcurl for its header: the program loads libcurl.so.4 at run time (release check).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# The window and the desktop layers only (library corvane_ui).
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(glfw3 3.3 REQUIRED)
find_package(OpenGL REQUIRED)
find_package(X11 REQUIRED)
find_package(sdbus-c++ REQUIRED)
# libplist only as the test oracle of our own property-list codec (2.2 misreads negative
# integers and crashes on deeply nested input, so the program does not use it).
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
