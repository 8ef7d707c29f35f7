BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: all deps test-deps build run test bench clean

all: build

deps:
	@scripts/install-deps

# Everything the tests use is installed here, before building, never by a test.
test-deps:
	@scripts/install-deps --tests

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target wrenfold

run: build
	$(BUILD)/wrenfold

test: test-deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWRENFOLD_SANITIZE=ON -DWRENFOLD_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@# The optimised build of `make run` warns differently; it must compile cleanly too.
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target wrenfold wrenfold-admin
	@cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	@bench/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD)

# --- Reliability: soak run and fuzzing (by hand; `make test` runs the short forms) ---
SOAK_BUILD   ?= build-soak
FUZZ_BUILD   ?= build-fuzz
SOAK_SECONDS ?= 60
FUZZ_SECONDS ?= 60

.PHONY: soak fuzz

soak: deps
	@cmake -S . -B $(SOAK_BUILD) -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=ON >/dev/null
	@cmake --build $(SOAK_BUILD) -j$(JOBS) --target soak
	@$(SOAK_BUILD)/soak --seconds $(SOAK_SECONDS)

# clang 19: older clang cannot compile std::expected from the system's libstdc++.
FUZZ_CXX     ?= clang++-19

fuzz: deps
	@command -v $(FUZZ_CXX) >/dev/null && [ -n "$$(ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || \
	  { [ "$$(id -u)" -eq 0 ] || SUDO=sudo; $$SUDO apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null; }
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DWRENFOLD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	@tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# --- Installation: make install [PREFIX=/usr/local] [DESTDIR=] ---
PREFIX  ?= /usr/local
DESTDIR ?=
DOCDIR   = $(DESTDIR)$(PREFIX)/share/doc/wrenfold
DATADIR  = $(DESTDIR)$(PREFIX)/share/wrenfold
UNITDIR  = $(DESTDIR)$(PREFIX)/lib/systemd/system
UNITS    = wrenfold.service wrenfold-backup.service wrenfold-backup.timer

.PHONY: install install-files

install: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target wrenfold wrenfold-admin
	@$(MAKE) --no-print-directory install-files

# Copies what $(BUILD) holds; the unit's paths follow PREFIX.
install-files:
	install -Dm755 $(BUILD)/wrenfold $(DESTDIR)$(PREFIX)/bin/wrenfold
	install -Dm755 $(BUILD)/wrenfold-admin $(DESTDIR)$(PREFIX)/bin/wrenfold-admin
	install -d $(UNITDIR)
	for u in $(UNITS); do \
	  sed 's|/usr/local/|$(PREFIX)/|g' deploy/$$u > $(UNITDIR)/$$u && chmod 644 $(UNITDIR)/$$u || exit 1; \
	done
	@# The widget's files for the blog's pages (scripts, styles, README: no page of its own),
	@# and the API description for client tools.
	find examples/widget -type f \( -name '*.js' -o -name '*.css' \) | while read -r f; do \
	  install -Dm644 "$$f" "$(DATADIR)/widget/$${f#examples/widget/}" || exit 1; \
	done
	@# The README's links lead where the files are installed; the demo page is not.
	sed -e 's|](../../docs/openapi.yaml)|](../openapi.yaml)|g' \
	    -e 's|\[`examples/demo/index.html`\](../demo/index.html)|`examples/demo/index.html` (in the source tree)|g' \
	    examples/widget/README.md > $(DATADIR)/widget/README.md && chmod 644 $(DATADIR)/widget/README.md
	install -Dm644 docs/openapi.yaml $(DATADIR)/openapi.yaml
	install -Dm644 README.md $(DOCDIR)/README.md
	install -Dm644 docs/deploy.md $(DOCDIR)/deploy.md
	install -Dm644 deploy/nginx/wrenfold.conf $(DOCDIR)/examples/nginx/wrenfold.conf
	install -Dm644 deploy/nginx/wrenfold-split.conf $(DOCDIR)/examples/nginx/wrenfold-split.conf
	install -Dm644 deploy/wrenfold.env.example $(DOCDIR)/examples/wrenfold.env.example
