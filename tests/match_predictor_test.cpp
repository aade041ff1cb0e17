#include "lzp/match_predictor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

#include "reference_predictor.h"

namespace vemo::lzp {
namespace {

using test::ReferencePredictor;

struct PredictorFixture : testing::Test {
    std::unique_ptr<ReferencePredictor> predictor = std::make_unique<ReferencePredictor>();
    void SetUp() override { predictor->reset(); }
};

TEST_F(PredictorFixture, ContextAndHashOfABCD) {
    const std::uint8_t block[] = {'a', 'b', 'c', 'd', 'x'};
    EXPECT_EQ(predictor->lookup(block, 4), 0u);
    EXPECT_EQ(predictor->lastContext4, 0x64636261u);
    EXPECT_EQ(predictor->lastHash, 0xFEE0Du);
    EXPECT_EQ(predictor->lastContext2, 0x6463u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
}

TEST_F(PredictorFixture, AllZeroAndAllOnesContextsCollide) {
    std::uint8_t block[16] = {};
    for (int i = 8; i < 12; ++i) {
        block[i] = 0xFF;
    }
    EXPECT_EQ(predictor->lookup(block, 4), 0u);
    EXPECT_EQ(predictor->lastHash, 0u);
    predictor->update(4);
    // FF FF FF FF before position 12 hashes to the same slot, held by 00 00 00 00.
    EXPECT_EQ(predictor->lookup(block, 12), 0u);
    EXPECT_EQ(predictor->lastHash, 0u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
    predictor->update(12);
    EXPECT_EQ(predictor->tables.order4Table[0] & kSlotPosition, 12u);
    // The zero context now misses order 4 and falls back to its order-2 entry.
    EXPECT_EQ(predictor->lookup(block, 5), 4u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
}

// "abcd" and "a`sd" (0x64636261 and 0x64736061) differ only in bits 9 and
// 20, which the hash folds onto each other: one slot, and the same byte
// before the position. Only the four bytes before the recorded position
// tell them apart.
TEST_F(PredictorFixture, ContextsSharingSlotAndLastByteAreToldApartByTheBlock) {
    const std::uint8_t block[] = "abcdXa`sdYabcdZ";
    ASSERT_EQ(order4Hash(0x64636261u), order4Hash(0x64736061u));
    EXPECT_EQ(predictor->lookup(block, 4), 0u);
    predictor->update(4);
    EXPECT_EQ(predictor->lookup(block, 9), 0u);  // "sd" has no order-2 entry yet
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
    predictor->update(9);
    EXPECT_EQ(predictor->lookup(block, 14), 4u);  // the slot holds 9 now; "cd" answers
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
}

TEST_F(PredictorFixture, LatestPositionOfAContextWins) {
    const std::uint8_t block[] = "wxyzABCDpABCDqABCDr";
    EXPECT_EQ(predictor->lookup(block, 8), 0u);  // ABCD first seen before 8
    predictor->update(8);
    EXPECT_EQ(predictor->lookup(block, 13), 8u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder4);
    predictor->update(13);
    EXPECT_EQ(predictor->lookup(block, 18), 13u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder4);
}

TEST_F(PredictorFixture, ContextsSharingTheLastTwoBytesShareTheOrder2Entry) {
    const std::uint8_t block[] = "wxyzABCDpQRCDq";
    predictor->lookup(block, 8);
    predictor->update(8);
    EXPECT_EQ(predictor->lookup(block, 13), 8u);  // QRCD misses, CD answers
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
}

TEST_F(PredictorFixture, ResetForgetsTheBlock) {
    const std::uint8_t block[] = "wxyzABCDpABCDq";
    predictor->lookup(block, 8);
    predictor->update(8);
    predictor->reset();
    EXPECT_EQ(predictor->lookup(block, 13), 0u);
    EXPECT_EQ(predictor->lengthContext, kLengthContextOrder2);
}

// The encoder's one-call form must leave the decoder's tables and give its
// answers: walk the same positions with both forms, skipping some as a match
// would, over blocks whose contexts recur (order-4 hits), collide in the
// order-4 hash or share their order-2 entry.
struct WalkCase {
    const char* name;
    std::uint32_t alphabet;   // bytes 0 .. alphabet - 1
    std::uint32_t skipEvery;  // every skipEvery-th visited position skips ahead
};

void PrintTo(const WalkCase& walk, std::ostream* os) { *os << walk.name; }

class PredictorWalk : public testing::TestWithParam<WalkCase> {};

std::uint32_t nextSeed(std::uint32_t seed) { return seed * 1664525u + 1013904223u; }

std::vector<std::uint8_t> walkBlock(const WalkCase& walk, std::uint32_t& seed) {
    std::vector<std::uint8_t> block(1 << 16);
    for (std::uint8_t& b : block) {
        seed = nextSeed(seed);
        b = static_cast<std::uint8_t>((seed >> 24) % walk.alphabet);
    }
    return block;
}

// Visits the positions from 4 on that a coder codes: each one, but every
// skipEvery-th steps on by a few as after a match. Stops when `visit`
// returns false.
template <class Visit>
void walkPositions(const WalkCase& walk, std::uint32_t seed, std::uint32_t end, Visit visit) {
    std::uint32_t visited = 0;
    for (std::uint32_t p = 4; p < end && visit(p); ++visited) {
        p += visited % walk.skipEvery == 0 ? 1 + (seed >> 28) : 1;
        seed = nextSeed(seed);
    }
}

TEST_P(PredictorWalk, LookupAndUpdateMatchesLookupThenUpdate) {
    const WalkCase& walk = GetParam();
    std::uint32_t seed = 12345;
    const std::vector<std::uint8_t> block = walkBlock(walk, seed);
    const auto reference = std::make_unique<ReferencePredictor>();
    const auto encoder = std::make_unique<MatchPredictor>();
    reference->reset();
    encoder->reset();
    walkPositions(walk, seed, static_cast<std::uint32_t>(block.size()), [&](std::uint32_t p) {
        const std::uint32_t expected = reference->lookup(block.data(), p);
        reference->update(p);
        const std::uint32_t context = contextBefore(block.data(), p);
        std::uint32_t lengthTable = 0;
        const std::uint32_t predicted =
            encoder->lookupAndUpdate(block.data(), p, context, order4Hash(context), lengthTable);
        EXPECT_EQ(predicted, expected) << "position " << p;
        EXPECT_EQ(lengthTable, reference->lengthContext) << "position " << p;
        return predicted == expected && lengthTable == reference->lengthContext;
    });
    EXPECT_EQ(std::memcmp(encoder->order4Table, reference->tables.order4Table,
                          sizeof encoder->order4Table),
              0);
    EXPECT_EQ(std::memcmp(encoder->order2Table, reference->tables.order2Table,
                          sizeof encoder->order2Table),
              0);
}

// Forgetting a block must leave the tables as a reset does, whichever of
// its positions were recorded, the last one included.
TEST_P(PredictorWalk, ForgetEmptiesEverySlotTheBlockSet) {
    const WalkCase& walk = GetParam();
    std::uint32_t seed = 54321;
    const std::vector<std::uint8_t> block = walkBlock(walk, seed);
    const auto predictor = std::make_unique<ReferencePredictor>();
    predictor->reset();
    const auto last = static_cast<std::uint32_t>(block.size()) - 1;
    auto visit = [&](std::uint32_t p) {
        predictor->lookup(block.data(), p);
        predictor->update(p);
        return true;
    };
    walkPositions(walk, seed, last, visit);
    visit(last);
    MatchPredictor& tables = predictor->tables;
    tables.forget(block.data(), last + 1);
    auto empty = [](std::uint32_t slot) { return slot == 0; };
    EXPECT_TRUE(std::all_of(std::begin(tables.order4Table), std::end(tables.order4Table), empty));
    EXPECT_TRUE(std::all_of(std::begin(tables.order2Table), std::end(tables.order2Table), empty));
}

INSTANTIATE_TEST_SUITE_P(Walks, PredictorWalk,
                         testing::Values(WalkCase{"TwoBytes", 2, 3}, WalkCase{"FourBytes", 4, 5},
                                         WalkCase{"AllBytes", 256, 2},
                                         WalkCase{"EveryPosition", 3, 1u << 31}),
                         [](const testing::TestParamInfo<WalkCase>& walkInfo) {
                             return walkInfo.param.name;
                         });

}  // namespace
}  // namespace vemo::lzp
