# The board image: start-up code, vector table, linker script and C library
# support from platform/target, the image files the bootloader and a
# programmer take, a size report, and CTest checks of the linked image.

get_filename_component(WIRROW_REPOSITORY_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(WIRROW_TARGET_SUPPORT_DIR ${WIRROW_REPOSITORY_DIR}/platform/target)
set(WIRROW_LINKER_SCRIPT ${WIRROW_TARGET_SUPPORT_DIR}/wirrow.ld)
set(WIRROW_IMAGE_CHECK ${WIRROW_REPOSITORY_DIR}/tools/check_image.py)
set(WIRROW_IMAGE_BOOT ${WIRROW_REPOSITORY_DIR}/tools/boot_image.py)

# The chip as the application gets it (the linker script says the same; the
# checks hold the image to these figures).
set(WIRROW_FLASH_ORIGIN 0x08002000)  # above the 8 KiB DFU bootloader
set(WIRROW_FLASH_SIZE 253952)        # 248 KiB
set(WIRROW_RAM_ORIGIN 0x20000000)
set(WIRROW_RAM_SIZE 49152)           # 48 KiB
set(WIRROW_MIN_STACK_SIZE 4096)
# The USB identity the DFU suffix carries.
set(WIRROW_USB_VENDOR_ID 1209)
set(WIRROW_USB_PRODUCT_ID 5752)

find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(WIRROW_DFU_SUFFIX dfu-suffix)
if(NOT WIRROW_DFU_SUFFIX)
  message(FATAL_ERROR "dfu-suffix not found: it comes with dfu-util (Debian package dfu-util)")
endif()

# The emulated boot runs the image's start-up code on the Unicorn CPU
# emulator (a host library, loaded by the test through ctypes).
# The cross platform knows neither the host's library directories nor its
# shared-library names, hence both spelt out.
find_library(WIRROW_UNICORN_LIBRARY NAMES libunicorn.so.2 libunicorn.so
  PATHS /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu /usr/lib /usr/local/lib
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT WIRROW_UNICORN_LIBRARY)
  message(FATAL_ERROR "libunicorn not found (Debian package libunicorn-dev): "
                      "the test that boots the image under emulation needs it")
endif()

# The image checks are this build's tests; CTest looks for them from the top.
enable_testing()

# No trace of where the build ran in the image's debug information: two
# builds of one commit give the same files wherever their build directory.
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# wirrow_add_target_image(name sources...)
#   ${name}.elf from the sources, our platform drivers and the target support;
#   ${name}.bin, ${name}.hex, ${name}.dfu and ${name}.size.txt beside it.
#   WIRROW_IMAGE_BOOT_ARGUMENTS, if set, goes to tools/boot_image.py (a test
#   firmware's --run-main/--expect). WIRROW_FIRMWARE_HANDLERS lists the
#   interrupt handlers the firmware must define itself (the others stay on
#   their weak default until their module exists).
function(wirrow_add_target_image name)
  if(NOT TARGET platform_drivers)
    message(FATAL_ERROR "wirrow_add_target_image: add platform/ (platform_drivers) first")
  endif()

  if(NOT TARGET wirrow_target_support)
    # An object library: its objects always go into the link, so the vector
    # table, the weak handler aliases and _sbrk are never left in an archive.
    add_library(wirrow_target_support OBJECT
      ${WIRROW_TARGET_SUPPORT_DIR}/startup.cpp
      ${WIRROW_TARGET_SUPPORT_DIR}/vectors.cpp
      ${WIRROW_TARGET_SUPPORT_DIR}/newlib_support.cpp
      ${WIRROW_TARGET_SUPPORT_DIR}/poll.cpp)
    target_include_directories(wirrow_target_support PRIVATE ${WIRROW_TARGET_SUPPORT_DIR})
    target_compile_options(wirrow_target_support PRIVATE ${WIRROW_FIRMWARE_CXX_FLAGS})
    # The register seam's header and its target flavour.
    target_link_libraries(wirrow_target_support PRIVATE platform_drivers)
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(elf ${dir}/${name}.elf)
  set(bin ${dir}/${name}.bin)
  set(hex ${dir}/${name}.hex)
  set(dfu ${dir}/${name}.dfu)
  set(size_report ${dir}/${name}.size.txt)

  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LINK_DEPENDS ${WIRROW_LINKER_SCRIPT})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/firmware)
  target_compile_options(${name} PRIVATE ${WIRROW_FIRMWARE_CXX_FLAGS})
  target_link_libraries(${name} PRIVATE wirrow_target_support platform_drivers)
  target_link_options(${name} PRIVATE
    -T${WIRROW_LINKER_SCRIPT}
    -Wl,-Map=${dir}/${name}.map)

  set(chip_arguments
    --flash-origin ${WIRROW_FLASH_ORIGIN} --flash-size ${WIRROW_FLASH_SIZE}
    --ram-origin ${WIRROW_RAM_ORIGIN} --ram-size ${WIRROW_RAM_SIZE}
    --min-stack ${WIRROW_MIN_STACK_SIZE}
    --nm ${CMAKE_NM})
  list(JOIN WIRROW_FIRMWARE_HANDLERS "," firmware_handlers)
  set(usb_arguments --vendor 0x${WIRROW_USB_VENDOR_ID} --product 0x${WIRROW_USB_PRODUCT_ID})

  add_custom_command(
    OUTPUT ${bin} ${hex} ${dfu} ${size_report}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${bin}
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${hex}
    COMMAND ${CMAKE_COMMAND} -E copy ${bin} ${dfu}
    COMMAND ${WIRROW_DFU_SUFFIX} -v ${WIRROW_USB_VENDOR_ID} -p ${WIRROW_USB_PRODUCT_ID} -a ${dfu}
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_CHECK} report ${elf} ${chip_arguments} --output ${size_report}
    DEPENDS ${name} ${WIRROW_IMAGE_CHECK}
    COMMENT "Image files and size report of ${name}"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${bin} ${hex} ${dfu} ${size_report})

  # Run after a build; each fails with its reason on stderr.
  add_test(NAME ${name}_image_layout
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_CHECK} layout ${elf} --bin ${bin} --hex ${hex} ${chip_arguments}
            --firmware-handlers "${firmware_handlers}")
  add_test(NAME ${name}_image_fits
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_CHECK} fits ${elf} ${chip_arguments})
  add_test(NAME ${name}_image_dfu_suffix
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_CHECK} dfu ${dfu} --bin ${bin} ${usb_arguments})
  # The checks themselves: each must reject a copy of this image with one fault put in.
  add_test(NAME ${name}_image_checks_reject_faults
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_CHECK} selftest ${elf} --bin ${bin} --hex ${hex} --dfu ${dfu}
            ${chip_arguments} ${usb_arguments} --firmware-handlers "${firmware_handlers}")
  # Reset to main under emulation: RAM initialised, VTOR set, constructors run.
  add_test(NAME ${name}_image_boots
    COMMAND ${Python3_EXECUTABLE} ${WIRROW_IMAGE_BOOT} ${elf}
            --ram-origin ${WIRROW_RAM_ORIGIN} --ram-size ${WIRROW_RAM_SIZE}
            --nm ${CMAKE_NM} --unicorn ${WIRROW_UNICORN_LIBRARY} ${WIRROW_IMAGE_BOOT_ARGUMENTS})
endfunction()
