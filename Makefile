# The two commands of the README: `make test` and `make demo`. Both set up the machine first.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60
# Protocol-buffer runtimes that `make install-check` also runs the README with.
PROTOBUF_VERSIONS ?=

.PHONY: setup build test test-cpp test-python demo stubs install-check bench sanitize sanitize-python sanitize-thread fuzz clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

# The type stubs shipped beside the module, regenerated from the built module; run it after a change
# of a signature or a docstring (the Python tests compare the file with a fresh generation).
stubs: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pybind11_stubgen lumicorde --exit-code -o src/bindings

# What a new user does: a bare virtual environment, `pip install .` of a fresh clone, then the
# README's python blocks and the demo from a folder outside the clone.
install-check:
	JOBS=$(JOBS) PYTHON=$(PYTHON) PROTOBUF_VERSIONS="$(PROTOBUF_VERSIONS)" ./scripts/check_install.sh

# Every area's Google Benchmark binary; the scripts in bench/ compare with other libraries.
bench: build
	set -e; for b in $(BUILD)/src/*/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# C++ tests again, under AddressSanitizer and UndefinedBehaviorSanitizer, in their own tree.
sanitize: setup
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE='address;undefined' \
	  -DBUILD_PYTHON_MODULE=OFF -DBUILD_BENCHMARKS=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# The Python tests against a module built with AddressSanitizer and UndefinedBehaviorSanitizer; the
# runtimes are preloaded, as the interpreter itself is not instrumented. Leak detection is off (the
# interpreter keeps its own allocations to the end), and so are the two tests that a sanitized
# build cannot pass: the resident-memory loop (the sanitizer's quarantine grows) and the stub check.
sanitize-python: setup
	cmake -S . -B $(BUILD)-asan-python -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE='address;undefined' \
	  -DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD)-asan-python -j $(JOBS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(CURDIR)/$(BUILD)-asan-python/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python \
	  --deselect tests/python/test_stubs.py \
	  --deselect tests/python/test_stress.py::test_construction_loops_do_not_grow_resident_memory

# The C++ tests, then the Python tests, built with ThreadSanitizer in one tree; the first report ends
# the run with a failure. The runtime is preloaded into the interpreter, which is not instrumented,
# and into nothing else: the shells die with it, so the interpreter's own path is run, not a wrapper.
# pytest captures Python's output only: a report goes to the process's own standard error, which a
# capture of the file descriptor would lose when the sanitizer ends the process.
# Deselected are the two tests that no sanitized build passes (see sanitize-python), the Ctrl-C tests
# of the calls that run on the calling thread alone (the sanitizer holds a signal back until the
# thread calls a function it intercepts, which their loops seldom do; an instrumented masked build of
# the state space runs 16 s without one, and the signal waits for its end), the Ctrl-C test of the
# optimizer that counts the process's threads (the sanitizer starts one of its own with the first),
# and the one that times Ctrl-C inside a long evaluation: instrumented, a trial's start outlasts the
# signal's delay, and leaving the process takes most of a second.
sanitize-thread: setup
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
	  -DBUILD_BENCHMARKS=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS)
	interpreter=$$($(PYTHON) -c 'import sys; print(sys.executable)') && \
	LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) TSAN_OPTIONS=halt_on_error=1 \
	  PYTHONPATH=$(CURDIR)/$(BUILD)-tsan/python $$interpreter -m pytest -q -p no:cacheprovider \
	  --capture=sys tests/python \
	  --deselect tests/python/test_stubs.py \
	  --deselect tests/python/test_stress.py::test_construction_loops_do_not_grow_resident_memory \
	  --deselect 'tests/python/test_permanent.py::test_ctrl_c_stops_a_long_permanent[glynn]' \
	  --deselect 'tests/python/test_permanent.py::test_ctrl_c_stops_a_long_permanent[ryser on one task]' \
	  --deselect 'tests/python/test_permanent.py::test_ctrl_c_stops_a_long_permanent[integers]' \
	  --deselect tests/python/test_sub_permanents.py::test_ctrl_c_stops_long_sub_permanents \
	  --deselect 'tests/python/test_state_space.py::test_builds_stop_on_ctrl_c[masked]' \
	  --deselect tests/python/test_optimizer.py::test_ctrl_c_stops_a_long_run_and_leaves_the_optimizer_usable \
	  --deselect tests/python/test_optimizer.py::test_ctrl_c_stops_a_trial_inside_one_long_evaluation

# Each libFuzzer harness for FUZZ_SECONDS, one after the other, under AddressSanitizer and
# UndefinedBehaviorSanitizer (leaks included), in a clang tree of its own.
fuzz: setup
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DLUMICORDE_FUZZ=ON -DSANITIZE='address;undefined' \
	  -DBUILD_PYTHON_MODULE=OFF -DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	./scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-asan-python $(BUILD)-tsan $(BUILD)-fuzz
