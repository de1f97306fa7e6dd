# Helpers of the side-by-side DNS load run (bench/dns_load.sh).
brelvane_bench(fast_upstream SOURCES bench/fast_upstream.cc DEPS bv_wire Threads::Threads)
brelvane_bench(first_answer SOURCES bench/first_answer.cc DEPS bv_wire)
brelvane_bench(first_reply SOURCES bench/first_reply.cc DEPS bv_fakes_page_client)

# The engine and the DNS service without the desktop shell, for bench/shell_start.sh.
brelvane_bench(headless_daemon SOURCES bench/headless_daemon.cc DEPS bv_server)

# The floor under the query log: a bare SQLite program with the same table, indexes and counts,
# run beside Brelvane by bench/dns_load.sh rate and search.
brelvane_bench(bare_sqlite_log SOURCES bench/bare_sqlite_log.cc DEPS PkgConfig::SQLITE3 Threads::Threads)
