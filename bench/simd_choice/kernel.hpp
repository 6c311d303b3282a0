// The measured kernel of the SIMD library choice: a gen2-like day chain over one vector of lanes.
#pragma once

// Lanes per vector and the number of days of each call.
inline constexpr int choice_lanes = 8;

// Each runs `days` days of the chain on choice_lanes lanes from `pools` (5 x lanes, left at
// the end) with `constants` (8 x lanes); the same operations in the same order in each library.
void chain_highway(double* pools, const double* constants, long days);
void chain_xsimd(double* pools, const double* constants, long days);
void chain_std_simd(double* pools, const double* constants, long days);
