#pragma once
// The booted test runtime under the name the d2 tests use.

#include "kl/core/tests/support/test_runtime.hpp"

namespace ovik_kl::d2::testing {

using ovik_kl::testing::kInvalidTime;
using ovik_kl::testing::kTestNow;
using ovik_kl::testing::kTestNowText;
using ovik_kl::testing::object_of;
using ovik_kl::testing::TestRuntime;
using ovik_kl::testing::written_text;

}  // namespace ovik_kl::d2::testing
