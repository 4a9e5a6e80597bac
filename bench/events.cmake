# Event publication, engine event to SendWampMessage, with the plug-in's modules linked in.
ovk_add_benchmark(bench_events bench_events.cpp)
