# Helpers of the side-by-side DNS load run (bench/dns_load.sh).
brelvane_bench(fast_upstream SOURCES bench/fast_upstream.cc DEPS bv_wire Threads::Threads)
brelvane_bench(first_answer SOURCES bench/first_answer.cc DEPS bv_wire)

# The engine and the DNS service without the desktop shell, for bench/shell_start.sh.
brelvane_bench(headless_daemon SOURCES bench/headless_daemon.cc DEPS bv_server)
