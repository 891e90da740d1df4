# Cross toolchain for the board: STM32F103 (Cortex-M3), bare metal,
# arm-none-eabi GCC with newlib-nano.
#
#   cmake -S . -B build/arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WIRROW_TOOLCHAIN_PREFIX arm-none-eabi-)

find_program(CMAKE_C_COMPILER ${WIRROW_TOOLCHAIN_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${WIRROW_TOOLCHAIN_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${WIRROW_TOOLCHAIN_PREFIX}objcopy REQUIRED)
find_program(CMAKE_NM ${WIRROW_TOOLCHAIN_PREFIX}nm REQUIRED)
find_program(CMAKE_READELF ${WIRROW_TOOLCHAIN_PREFIX}readelf REQUIRED)
find_program(CMAKE_SIZE ${WIRROW_TOOLCHAIN_PREFIX}size REQUIRED)

# There is no host to run a test program on: probe the compilers by building
# a library only, so no start-up code or linker script is needed for that.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -Os in the common flags so that an image built without a build type is
# still small; a build type's own -O comes later on the line and wins.
# nano.specs is needed at compile time too: it selects newlib-nano's headers.
set(WIRROW_CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
set(WIRROW_COMMON_FLAGS "${WIRROW_CPU_FLAGS} -Os -g -ffunction-sections -fdata-sections --specs=nano.specs")
set(CMAKE_C_FLAGS_INIT "${WIRROW_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${WIRROW_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${WIRROW_CPU_FLAGS} -g")

# Our own start-up code replaces crt0/crti/crtbegin (-nostartfiles); the
# linker script comes with each image (wirrow_add_target_image). The
# compile flags, nano.specs with them, are on the link line already: the
# specs file may not be given twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lm")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lm")

# Never pick up the build machine's libraries or headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
