// The map gating decision tables, row by row, as the decoder must apply them.
// Shared by the decoder tests (which check the decision) and the store tests
// (which check what the store looks like afterwards).
#pragma once

#include <cstdint>

#include "VXN_DPP.h"

namespace gating {

// One row of a gating decision table: the auxiliary bits as the table gives
// them (after inversion for the falling-edge and active-low modes), the store
// state and the status, and the actions the table prescribes, in order:
// P open from the previous record, T open from this record, S save, C complete.
struct row {
    int n, c;
    bool empty, last;
    const char* actions;
};

// TriggerRising and TriggerFalling.
inline const row trigger[16] = {
    {0, 0, true, false, "PS"}, {0, 0, true, true, "PSC"},   {0, 0, false, false, "S"},
    {0, 0, false, true, "SC"}, {0, 1, true, false, "PS"},   {0, 1, true, true, "PSC"},
    {0, 1, false, false, "S"}, {0, 1, false, true, "SC"},   {1, 0, true, false, "PSCT"},
    {1, 0, true, true, "PSC"}, {1, 0, false, false, "SCT"}, {1, 0, false, true, "SC"},
    {1, 1, true, false, "PS"}, {1, 1, true, true, "PSC"},   {1, 1, false, false, "S"},
    {1, 1, false, true, "SC"},
};
// TriggerBoth.
inline const row both[16] = {
    {0, 0, true, false, "PS"},  {0, 0, true, true, "PSC"},   {0, 0, false, false, "S"},
    {0, 0, false, true, "SC"},  {0, 1, true, false, "PST"},  {0, 1, true, true, "PSC"},
    {0, 1, false, false, "ST"}, {0, 1, false, true, "SCT"},  {1, 0, true, false, "PSCT"},
    {1, 0, true, true, "PSC"},  {1, 0, false, false, "SCT"}, {1, 0, false, true, "SC"},
    {1, 1, true, false, "PS"},  {1, 1, true, true, "PSC"},   {1, 1, false, false, "ST"},
    {1, 1, false, true, "SC"},
};
// GatedHigh and GatedLow.
inline const row gated[16] = {
    {0, 0, true, false, ""},   {0, 0, true, true, ""},    {0, 0, false, false, ""},
    {0, 0, false, true, "C"},  {0, 1, true, false, "TS"}, {0, 1, true, true, "TSC"},
    {0, 1, false, false, "S"}, {0, 1, false, true, "SC"}, {1, 0, true, false, "T"},
    {1, 0, true, true, ""},    {1, 0, false, false, "T"}, {1, 0, false, true, "C"},
    {1, 1, true, false, "TS"}, {1, 1, true, true, "TSC"}, {1, 1, false, false, "S"},
    {1, 1, false, true, "SC"},
};

struct table {
    uint32_t gating;
    bool inverted;
    const row* rows;  // 16
};
// clang-format off
inline const table tables[] = {
    {TriggerRising, false, trigger},
    {TriggerFalling, true, trigger},
    {TriggerBoth, false, both},
    {GatedHigh, false, gated},
    {GatedLow, true, gated},
    {9, false, gated},  // unknown codes are gated like GatedHigh
};
// clang-format on

}  // namespace gating
