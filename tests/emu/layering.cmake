# The emulator's folders depend one way, in the order of its flow: each may include only the
# folders its line names (and the shared headers at the top of emu/, which include none of
# them). Run as `cmake -DEMU_DIR=product/emu -P layering.cmake`.
cmake_minimum_required(VERSION 3.25)
set(allowed_image "image")
set(allowed_math "math")
set(allowed_engine "engine;image")
set(allowed_translate_hook "translate_hook;engine;image;math")
set(allowed_harness "harness;translate_hook;engine;image;math")
set(allowed_firmware "firmware;harness;translate_hook;engine;image;math")
set(allowed_services "services;firmware;harness;translate_hook;engine;image;math")
set(allowed_effect "effect;services;firmware;harness;translate_hook;engine;image;math")
include(${CMAKE_CURRENT_LIST_DIR}/../support/folder_layering.cmake)
# The shared headers: the error type, the emulator configuration and the translation levers.
check_folder_layering(DIR "${EMU_DIR}" PREFIX emu ORDER "the emulator's"
                      FLOORS image math engine translate_hook harness firmware services effect
                      SHARED error.hpp error.cpp config.hpp config.cpp levers.hpp CMakeLists.txt)
