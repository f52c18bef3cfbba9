/*
 * Pins how floats are written: a Record keeps the shortest digits, while a Generic shows the value
 * widened to double.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kv;

TEST(JsonNumbers, RecordsUseShortestFloatGenericValuesWiden) {
  json::Record r;
  r["v"] = json::f32<json::Record>(0.6f);
  r["whole"] = json::f32<json::Record>(61.0f);
  r["nan"] = json::f32<json::Record>(NAN);
  EXPECT_EQ(json::compact(r), R"({"v":0.6,"whole":61.0,"nan":null})");

  json::Generic g;
  g["v"] = json::f32<json::Generic>(0.6f);
  g["a"] = json::f32<json::Generic>(82.3f);
  // Generic sorts its keys, so "a" precedes "v" although v was set first; the Record above keeps
  // insertion order.
  EXPECT_EQ(json::compact(g), R"({"a":82.30000305175781,"v":0.6000000238418579})");
}

TEST(JsonNumbers, OptionalFloatIsNullWhenAbsent) {
  EXPECT_EQ(json::compact(json::opt_f32<json::Record>(std::nullopt)), "null");
  EXPECT_EQ(json::compact(json::opt_f32<json::Record>(85.5f)), "85.5");
}
