# The 32-bit x86 build (the i386 preset): the system's GCC with -m32, against Debian's
# multiarch i386 libraries (the :i386 -dev packages that scripts/setup.sh installs beside
# the amd64 ones). The programs run natively on an x86-64 machine, so tests run as usual.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries, package files and pkg-config files come from the i386 multiarch folders
# (/usr/lib/i386-linux-gnu/...), never from the x86-64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(SONVELT_I386_PKG_CONFIG NAMES i686-linux-gnu-pkg-config)
if(SONVELT_I386_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${SONVELT_I386_PKG_CONFIG} CACHE FILEPATH "pkg-config for the i386 libraries")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
