#pragma once

// The seed payloads and the mutations applied to them. A case is a pure
// function of (seed, index): the same pair gives the same case on every
// machine, so a finding is reproduced from its two numbers alone.

#include "fuzz_case.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// "std": the standard command library installs two archives (one of them
// protected) into the install folder; one step is guarded by a condition
// chain that is false. "probe": the probe library's steps, no files.
FuzzCase SeedCase(const std::string& seed);

// Every mutation class, in a fixed order.
const std::vector<std::string>& MutationClasses();

// The case of one iteration, never of a class in `excluded`. Index 0 of
// every run is the unmutated std seed.
FuzzCase GenerateCase(uint64_t seed, uint64_t index, const std::set<std::string>& excluded);
