# The board's data stores and payload decoders, and the conversions of the
# data functions.
vxn_unit_test(spectrum_test spectrum_test.cpp)
# The decoders on their own: bytes in, records out.
vxn_unit_test(payload_decoders_test payload_decoders_test.cpp)
# The stores as the updates fill them, and the reads that copy data out; both
# check the library's log through the shared capture.
vxn_unit_test(board_data_store_test board_data_store_test.cpp)
vxn_unit_test(board_data_read_test board_data_read_test.cpp)
target_link_libraries(board_data_store_test PRIVATE vxn_log_test_support)
target_link_libraries(board_data_read_test PRIVATE vxn_log_test_support)
vxn_unit_test(data_conversions_test data_conversions_test.cpp)
