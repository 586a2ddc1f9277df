// The tests' CUDA driver (tests/gpu_driver), opened here to reach its control API and selected
// for the code under test through SYLVIX_CUDA_DRIVER_LIBRARY for the life of a fixture.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/cuda_runtime.h"

namespace sylvix::testing {

struct DriverControl {
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*release_all)() = nullptr;
  void (*set_device)(int, const char*, int, int) = nullptr;
  void (*set_memory)(unsigned long long, unsigned long long) = nullptr;
  int (*inject)(const char*, int, long long, long long) = nullptr;
  unsigned long long (*calls)(const char*) = nullptr;
  unsigned long long (*live)(const char*) = nullptr;
  unsigned long long (*allocation_size)(unsigned long long) = nullptr;
  int (*ptx_target)() = nullptr;
  int (*launch_count)() = nullptr;
  int (*launch)(int, unsigned*, unsigned*, int*, unsigned*, int) = nullptr;

  // Held open for the whole test process, so its state lives across loads by the code under test.
  static DriverControl& get() {
    static DriverControl c = [] {
      DriverControl d;
      d.handle = dlopen(SYLVIX_TEST_CUDA_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
      if (!d.handle) return d;
      auto sym = [&](const char* name) { return dlsym(d.handle, name); };
      d.reset = reinterpret_cast<decltype(d.reset)>(sym("sylvix_test_driver_reset"));
      d.release_all = reinterpret_cast<decltype(d.release_all)>(sym("sylvix_test_driver_release_all"));
      d.set_device = reinterpret_cast<decltype(d.set_device)>(sym("sylvix_test_driver_set_device"));
      d.set_memory = reinterpret_cast<decltype(d.set_memory)>(sym("sylvix_test_driver_set_memory"));
      d.inject = reinterpret_cast<decltype(d.inject)>(sym("sylvix_test_driver_inject"));
      d.calls = reinterpret_cast<decltype(d.calls)>(sym("sylvix_test_driver_calls"));
      d.live = reinterpret_cast<decltype(d.live)>(sym("sylvix_test_driver_live"));
      d.allocation_size = reinterpret_cast<decltype(d.allocation_size)>(sym("sylvix_test_driver_allocation_size"));
      d.ptx_target = reinterpret_cast<decltype(d.ptx_target)>(sym("sylvix_test_driver_ptx_target"));
      d.launch_count = reinterpret_cast<decltype(d.launch_count)>(sym("sylvix_test_driver_launch_count"));
      d.launch = reinterpret_cast<decltype(d.launch)>(sym("sylvix_test_driver_launch"));
      return d;
    }();
    return c;
  }

  // Batch-size argument (the last unsigned parameter) of every launch since the reset, and
  // whether each ran on the default stream.
  std::vector<unsigned> launch_sizes(std::vector<int>* default_stream = nullptr) const {
    std::vector<unsigned> out;
    for (int i = 0; i < launch_count(); ++i) {
      unsigned params[16] = {};
      int def = 0;
      const int n = launch(i, nullptr, nullptr, &def, params, 16);
      out.push_back(n > 0 ? params[n - 1] : 0);
      if (default_stream) default_stream->push_back(def);
    }
    return out;
  }
  unsigned long long live_total() const {
    return live("allocations") + live("contexts") + live("modules") + live("streams");
  }
};

// Selects the tests' driver and resets it; restores the environment afterwards.
class TestDriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(control().handle, nullptr) << dlerror();
    setenv("SYLVIX_CUDA_DRIVER_LIBRARY", SYLVIX_TEST_CUDA_DRIVER_PATH, 1);
    unsetenv("SYLVIX_CUDA_NVRTC_LIBRARY");
    unsetenv("SYLVIX_CUDA_DEVICE_ID");
    control().reset();
  }
  void TearDown() override {
    control().reset();
    unsetenv("SYLVIX_CUDA_DRIVER_LIBRARY");
    unsetenv("SYLVIX_CUDA_NVRTC_LIBRARY");
    unsetenv("SYLVIX_CUDA_DEVICE_ID");
  }
  static DriverControl& control() { return DriverControl::get(); }

  // The GPU decoder tests need the real compiler; without it they are skipped, never failed.
  static std::string nvrtc_missing() {
    auto nvrtc = gpu::load_nvrtc();
    return nvrtc ? std::string() : nvrtc.error().message;
  }
};

#define SYLVIX_REQUIRE_NVRTC()                                                          \
  do {                                                                                  \
    if (std::string why = nvrtc_missing(); !why.empty()) GTEST_SKIP() << "no NVRTC: " << why; \
  } while (0)

}  // namespace sylvix::testing
