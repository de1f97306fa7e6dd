# Socket reads and writes against absolute deadlines, shared by every server and client socket.
brelvane_library(socket_io SOURCES core/net/socket_io.cc DEPS bv_base)

# Slot pools: try-acquire, shed at once, workers made lazily up to the capacity.
brelvane_library(slot_pool SOURCES core/net/slot_pool.cc core/net/waiting_connections.cc
  DEPS bv_base Threads::Threads)
brelvane_test(slot_pool_test SOURCES tests/unit/slot_pool_test.cc DEPS bv_slot_pool)
brelvane_bench(slot_pool_bench SOURCES bench/slot_pool_bench.cc DEPS bv_slot_pool)

# Bound listening sockets: one UDP socket or TCP listener, or a UDP group sharing one port.
brelvane_library(socket_listener SOURCES core/net/socket_listener.cc DEPS bv_base)

# The accept loop every TCP server shares: local clients only, a pause after an error.
brelvane_library(accept_loop SOURCES core/net/accept_loop.cc DEPS bv_socket_listener bv_base)

# What the HTTP clients share of libcurl: owned handles, a client's connection share, common options.
brelvane_library(curl_transfer SOURCES core/net/curl_transfer.cc DEPS PkgConfig::CURL Threads::Threads)

# The header fields of a request head, one reader for the block page and the web kit.
brelvane_library(http_fields SOURCES core/net/http_fields.cc DEPS bv_base)
