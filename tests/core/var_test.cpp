// The var conversions both sides of the engine boundary use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorlan/engine.h"

TEST(VarConversion, IntShiftsWithSign)
{
    struct { var v; int expected; } rows[] = {
        {0, 0}, {1024, 1}, {1023, 0}, {5 * 1024 + 512, 5},
        {-1, -1}, {-1024, -1}, {-1025, -2}, {INT32_MAX, 2097151}, {INT32_MIN, -2097152},
    };
    for (auto &r : rows) EXPECT_EQ(_INT(r.v), r.expected) << r.v;
}

TEST(VarConversion, VarOfIntShiftsLeft)
{
    struct { int n; var expected; } rows[] = {
        {0, 0}, {1, 1024}, {-1, -1024}, {64, 65536}, {2097151, 2147482624}, {-2097152, INT32_MIN},
    };
    for (auto &r : rows) EXPECT_EQ(_VAR(r.n), r.expected) << r.n;
}

TEST(VarConversion, VarOfDoubleTruncatesTowardZeroAndSaturatesOutside)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct { double d; var expected; } rows[] = {
        {0.0, 0},
        {1.5, 1536},
        {-1.5, -1536},
        {0.0009, 0},                 // 0.92 of a step: truncated, not rounded
        {-0.0009, 0},                // toward zero, not toward minus infinity
        {1.0 / 64, 16},
        {-2.9999, -3071},
        {2097151.999, 2147483646},   // just inside
        {2097152.0, INT32_MIN},      // 2^31: outside
        {-2097152.0, INT32_MIN},     // -2^31: the last value inside
        {-2097152.001, INT32_MIN},   // outside below
        {1e300, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {std::nan(""), INT32_MIN},
    };
    for (auto &r : rows) EXPECT_EQ(_VAR(r.d), r.expected) << r.d;
}

TEST(VarConversion, FloatDividesBy1024)
{
    EXPECT_EQ(_FLOAT(1536), 1.5);
    EXPECT_EQ(_FLOAT(-1), -1.0 / 1024);
    EXPECT_EQ(_FLOAT(INT32_MIN), -2097152.0);
    for (var v : {0, 1, -1, 1234567, -7654321, INT32_MAX, INT32_MIN})
        EXPECT_EQ(_VAR(_FLOAT(v)), v) << v;   // every var survives the round trip
}
