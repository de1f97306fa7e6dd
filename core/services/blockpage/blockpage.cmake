# The block page server: request reading and parsing, routing, the pages, the accept loop.
brelvane_library(blockpage
  SOURCES core/services/blockpage/blockpage.cc
  DEPS bv_base bv_slot_pool bv_socket_io bv_socket_listener bv_accept_loop bv_filter bv_lists
       bv_socket_owner bv_http_fields)
brelvane_test(blockpage_test
  SOURCES tests/unit/blockpage_test.cc
  DEPS bv_blockpage
  SINGLE_THREADED)
brelvane_test(blockpage_server_test
  SOURCES tests/integration/blockpage_test.cc
  DEPS bv_blockpage Threads::Threads
  LABEL integration SANITIZED)
brelvane_fuzz(page_request
  SOURCE tests/fuzz/page_request_fuzz.cc
  DEPS bv_blockpage SINGLE_THREADED)

# The engine as the block page's host.
brelvane_library(engine_blockpage
  SOURCES core/services/blockpage/engine_blockpage.cc
  DEPS bv_engine bv_blockpage bv_companies)
brelvane_test(engine_blockpage_test
  SOURCES tests/unit/engine_blockpage_test.cc
  DEPS bv_engine_blockpage bv_fake_tools)
