# The core's folders depend one way: each may include only the folders its line names (and the
# shared headers at the top of cpu/). Run as `cmake -DCPU_DIR=product/cpu -P layering.cmake`.
cmake_minimum_required(VERSION 3.25)
set(allowed_mem "mem")
set(allowed_fetch "fetch;mem")
set(allowed_isa "isa;fetch")
set(allowed_state "state")
set(allowed_interp "interp;isa;state;fetch;mem")
set(allowed_pipeline "pipeline;interp;isa;state;fetch;mem")
include(${CMAKE_CURRENT_LIST_DIR}/../support/folder_layering.cmake)
check_folder_layering(DIR "${CPU_DIR}" PREFIX cpu ORDER "the core's" FLOORS mem fetch isa state interp pipeline
                      EXTENSIONS def)
