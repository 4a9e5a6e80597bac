# Event publication, engine event to SendWampMessage: the engine's event callback and the
# WAMP publisher behind it, wired as the plug-in wires them.
ovk_add_benchmark(bench_events ovk_engine bench_events.cpp)
target_link_libraries(bench_events PRIVATE ovk_wamp)
