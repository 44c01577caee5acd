// A board's registers and flash, and how a chain routes and answers requests.
#include "vxnsim/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "requests.h"
#include "vxnsim/chain_model.h"
#include "vxnsim/nor_flash.h"
#include "vxnsim/wire.h"

namespace vxnsim {
namespace {

using Bytes = std::vector<uint8_t>;

// The opcode sits in the top byte and the address in the low 24 bits, as the tests below show:
// 0x02000100 programs at 0x100.
constexpr uint32_t write_enable_command = 0x06000000;

// Program (0x02) and sector erase (0xD8) are refused without write enable, and nothing changes in
// the erased 0xFF contents.
TEST(nor_flash, program_and_erase_need_write_enable) {
    NorFlash f(1u << 20);
    const uint32_t data[2] = {0x01234567, 0x89ABCDEF};
    EXPECT_FALSE(f.execute(0x02000100, data, 2));
    EXPECT_FALSE(f.execute(0xD8000000, nullptr, 0));
    EXPECT_EQ(f.read(0x100, 8), Bytes(8, 0xFF));
    EXPECT_TRUE(f.execute(write_enable_command, nullptr, 0));
    EXPECT_TRUE(f.write_enabled());
    EXPECT_TRUE(f.execute(0x02000100, data, 2));
    EXPECT_FALSE(f.write_enabled());  // cleared by the program, like the real part
    EXPECT_EQ(f.read(0x100, 8), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_FALSE(f.execute(0x02000100, data, 2));  // needs a new write enable
}

// Programming can only clear bits, so the result is the AND of both words: 0xF0F0FFFF & 0xFF00F0F0
// = 0xF000F0F0, read back as F0 00 F0 F0.
TEST(nor_flash, programming_only_clears_bits) {
    NorFlash f(1u << 20);
    const uint32_t first = 0xF0F0FFFF;
    const uint32_t second = 0xFF00F0F0;
    f.execute(write_enable_command, nullptr, 0);
    f.execute(0x02000200, &first, 1);
    f.execute(write_enable_command, nullptr, 0);
    f.execute(0x02000200, &second, 1);
    EXPECT_EQ(f.read(0x200, 4), (Bytes{0xF0, 0x00, 0xF0, 0xF0}));
}

// Sectors are 64 KiB. Erasing at 0x011234 restores 0x010000 to 0x01FFFF to 0xFF, while the zeros
// just outside, at 0x00FFFC and 0x020000, remain.
TEST(nor_flash, sector_erase_restores_one_sector) {
    NorFlash f(1u << 20);
    const uint32_t zero = 0;
    for (uint32_t at : {0x00FFFCu, 0x010000u, 0x01FFFCu, 0x020000u}) {
        f.execute(write_enable_command, nullptr, 0);
        f.execute(0x02000000 | at, &zero, 1);
    }
    f.execute(write_enable_command, nullptr, 0);
    EXPECT_TRUE(f.execute(0xD8010000 + 0x1234, nullptr, 0));  // any address inside the sector
    EXPECT_EQ(f.read(0x00FFFC, 4), Bytes(4, 0x00));
    EXPECT_EQ(f.read(0x010000, 4), Bytes(4, 0xFF));
    EXPECT_EQ(f.read(0x01FFFC, 4), Bytes(4, 0xFF));
    EXPECT_EQ(f.read(0x020000, 4), Bytes(4, 0x00));
}

// Pages are 256 bytes. Two words at 0x1FC put the first at 0x1FC to 0x1FF, and the second wraps to
// 0x100 of the same page, leaving 0x200 erased. Seventy words at 0x400 fill only 0x400 to 0x4FF.
TEST(nor_flash, page_program_wraps_inside_its_page_and_takes_at_most_256_bytes) {
    NorFlash f(1u << 20);
    std::vector<uint32_t> words(70, 0x11111111);
    words[0] = 0xA0A1A2A3;
    words[1] = 0xB0B1B2B3;
    f.execute(write_enable_command, nullptr, 0);
    f.execute(0x020001FC, words.data(), 2);
    EXPECT_EQ(f.read(0x1FC, 4), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(f.read(0x100, 4), (Bytes{0xB0, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(f.read(0x200, 4), Bytes(4, 0xFF));
    f.execute(write_enable_command, nullptr, 0);
    f.execute(0x02000400, words.data(), words.size());
    EXPECT_EQ(f.read(0x4FC, 4), Bytes(4, 0x11));
    EXPECT_EQ(f.read(0x500, 4), Bytes(4, 0xFF));  // words past the page are not programmed
}

// Read (0x03) loads the data register with the four bytes from the address, big-endian. At 0x12
// this is BA BE from the programmed word, then FF FF from erased flash.
TEST(nor_flash, read_command_fetches_a_big_endian_word) {
    NorFlash f(1u << 20);
    const uint32_t w = 0xCAFEBABE;
    f.execute(write_enable_command, nullptr, 0);
    f.execute(0x02000010, &w, 1);
    EXPECT_TRUE(f.execute(0x03000010, nullptr, 0));
    EXPECT_EQ(f.data_register(), 0xCAFEBABEu);
    EXPECT_TRUE(f.execute(0x03000012, nullptr, 0));
    EXPECT_EQ(f.data_register(), 0xBABEFFFFu);
    EXPECT_FALSE(f.execute(0x9F000000, nullptr, 0));  // unknown opcode
}

// The default flash is 4 MiB, all erased. Reads are clipped at the end: from size-2 only 2 bytes
// come back, and from size nothing.
TEST(nor_flash, whole_contents_and_size) {
    NorFlash f;
    EXPECT_EQ(f.size(), 4u << 20);
    EXPECT_EQ(f.read(0, f.size()), Bytes(4u << 20, 0xFF));
    EXPECT_EQ(f.read(f.size() - 2, 10).size(), 2u);
    EXPECT_TRUE(f.read(f.size(), 1).empty());
}

// The index and value are staged in registers, and only a strobe write records a commit. One
// three-word write from DPP_PARAM_INDEX also reaches the strobe and commits at once. Commits are
// kept in order, and params holds each index's value.
TEST(board, parameter_window_commits_on_the_strobe) {
    Board b(0x00040201, 1);
    b.write(reg::DPP_PARAM_INDEX, {16, 0x028757B2});
    EXPECT_TRUE(b.param_commits().empty());
    b.write(reg::DPP_PARAM_STROBE, {1});
    b.write(reg::DPP_PARAM_INDEX, {128, 5, 1});  // all three in one write
    const std::vector<ParamCommit> expected = {{16, 0x028757B2}, {128, 5}};
    EXPECT_EQ(b.param_commits(), expected);
    EXPECT_EQ(b.params().at(128), 5u);
}

// The constructor values sit in the read-only FW_RELEASE and LINK_STATUS registers. Host writes to
// these and to FLASH_DATA are ignored, but poke can still set them.
TEST(board, read_only_registers_keep_their_values) {
    Board b(0x00040201, 0x1F);
    b.write(reg::FW_RELEASE, {0});
    b.write(reg::LINK_STATUS, {0});
    b.write(reg::FLASH_DATA, {0});
    EXPECT_EQ(b.read(reg::FW_RELEASE), 0x00040201u);
    EXPECT_EQ(b.read(reg::LINK_STATUS), 0x1Fu);
    EXPECT_EQ(b.read(reg::FLASH_DATA), 0xFFFFFFFFu);
    b.poke(reg::FW_RELEASE, 0x00030105);
    EXPECT_EQ(b.read(reg::FW_RELEASE), 0x00030105u);
    // Eight words from register 250 fill 250 to 255 with 1 to 6 and drop 7 and 8. Register 256 is
    // outside and reads 0.
    b.write(250, {1, 2, 3, 4, 5, 6, 7, 8});  // past the last register: dropped
    EXPECT_EQ(b.read(255), 6u);
    EXPECT_EQ(b.read(256), 0u);
}

TEST(board, acquisition_control_commands_and_running_bit) {
    Board b(0x00040201, 1);
    // Only the low two bits of ACQ_CONTROL pick the command: 1 starts and 2 stops, while 0 and 3
    // do nothing. 0xF1 therefore still starts.
    EXPECT_EQ(b.write(reg::ACQ_CONTROL, {(0xF0u & ~3u) | 1u}), Board::Command::start);
    EXPECT_EQ(b.write(reg::ACQ_CONTROL, {2}), Board::Command::stop);
    EXPECT_EQ(b.write(reg::ACQ_CONTROL, {0}), Board::Command::none);
    EXPECT_EQ(b.write(reg::ACQ_CONTROL, {3}), Board::Command::none);
    b.write(reg::ACQ_CONTROL, {reg::ACQ_RUNNING_BIT});  // a host cannot set it
    EXPECT_EQ(b.read(reg::ACQ_CONTROL) & reg::ACQ_RUNNING_BIT, 0u);
    b.set_running(true);
    EXPECT_EQ(b.read(reg::ACQ_CONTROL) & reg::ACQ_RUNNING_BIT, reg::ACQ_RUNNING_BIT);
}

// Each strobe commits the data word present at that moment. 0x00FFFFFF is overwritten before the
// second strobe, so it never appears.
TEST(board, network_strobe_commits_the_last_data_word) {
    Board b(0x00040201, 1);
    b.write(reg::NET_CONFIG_DATA, {0x0100A8C0});
    b.write(reg::NET_CONFIG_STROBE, {1});
    b.write(reg::NET_CONFIG_DATA, {0x00FFFFFF});
    b.write(reg::NET_CONFIG_DATA, {0x00585602});
    b.write(reg::NET_CONFIG_STROBE, {1});
    EXPECT_EQ(b.net_words(), (std::vector<uint32_t>{0x0100A8C0, 0x00585602}));
}

// The third constructor argument sizes the flash. In a FLASH_COMMAND write the first word is the
// command and the rest is its data, so 65 words program one 256-byte page at 0x300.
TEST(board, flash_command_takes_the_rest_of_the_write_as_data) {
    Board b(0x00040201, 1, 1u << 20);
    std::vector<uint32_t> page(65, 0x5A5A5A5A);
    page[0] = 0x02000300;
    b.write(reg::FLASH_COMMAND, {0x06000000});
    b.write(reg::FLASH_COMMAND, page);
    b.write(reg::FLASH_COMMAND, {0x03000300});
    EXPECT_EQ(b.read(reg::FLASH_DATA), 0x5A5A5A5Au);
    EXPECT_EQ(b.flash().read(0x300, 256), Bytes(256, 0x5A));
    EXPECT_EQ(b.read(reg::FLASH_DATA + 1), 0u);  // data words did not land in registers
    b.write(reg::FLASH_COMMAND, page);           // without write enable
    // The second program has no write enable before it, because the earlier program cleared it; it
    // is refused and counted.
    EXPECT_EQ(b.refused_flash_commands(), 1u);
}

TEST(link_status, describes_what_follows_each_board) {
    struct Case {
        unsigned index, boards;
        bool followed_by_master;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 1, false, 0x01}, {0, 3, false, 0x1F}, {1, 3, false, 0x1F},
        {2, 3, false, 0x03}, {0, 1, true, 0x4D},  {2, 3, true, 0x4F},
    };
    // Example: board 2 of 3 gets 0x03, with bits 2 and 3 clear, so discovery stops after it. Board
    // 0 of 1 followed by a master gets 0x4D, with bits 2, 3 and 6 set, and bit 6 stops it too.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.boards));
        const uint32_t s = link_status_for(c.index, c.boards, c.followed_by_master);
        EXPECT_EQ(s, c.expected);
        // What discovery tests: bits 2 and 3 both set means "go on", bit 6 "stop there".
        const bool next = (s & 0xC) == 0xC && !(s & 0x40);
        EXPECT_EQ(next, c.index + 1 < c.boards);
    }
}

// A small 64 KiB flash per board keeps chain construction cheap.
ChainOptions chain_of(unsigned boards) {
    ChainOptions o;
    o.boards = boards;
    o.flash_size = 1u << 16;
    return o;
}

TEST(chain_model, read_is_answered_by_the_addressed_board) {
    ChainModel m(chain_of(3));
    // The answer echoes the board and request id, with two words from FW_RELEASE onward. A read of
    // zero words gets an answer with an empty payload.
    const auto out = m.handle(read_req(2, 0x77, reg::FW_RELEASE, 2));
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(*out.answer, wire::make_frame(wire::CMD_READ, 2, 0x77, {0x00040201, 0}));
    const auto none = m.handle(read_req(1, 1, 0, 0));
    EXPECT_EQ(*none.answer, wire::make_frame(wire::CMD_READ, 1, 1, {}));
}

TEST(chain_model, write_is_applied_and_acknowledged_without_payload) {
    ChainModel m(chain_of(2));
    // The three words land in consecutive registers from ACQ_TIME, so MODE_CONFIG receives the
    // third. Board 0 is untouched.
    const auto out = m.handle(write_req(1, 0x10, reg::ACQ_TIME, {2500, 0, 7}));
    EXPECT_EQ(*out.answer, wire::make_frame(wire::CMD_WRITE, 1, 0x10, {}));
    EXPECT_EQ(m.board(1).read(reg::ACQ_TIME), 2500u);
    EXPECT_EQ(m.board(1).read(reg::MODE_CONFIG), 7u);
    EXPECT_EQ(m.board(0).read(reg::ACQ_TIME), 0u);
}

TEST(chain_model, broadcast_write_reaches_every_board_and_the_last_answers) {
    ChainModel m(chain_of(3));
    // The broadcast address is 159 plus the board count: 3 boards give 162, and 2 boards give 161
    // below.
    ASSERT_EQ(m.broadcast_address(), 162);
    const auto out = m.handle(write_req(162, 0x20, reg::TIME_PER_SPECTRUM, {100}));
    // Every board applies a broadcast write, but only the last board, index 2, answers, and a
    // broadcast read gets no answer at all.
    EXPECT_EQ(*out.answer, wire::make_frame(wire::CMD_WRITE, 2, 0x20, {}));
    for (unsigned b = 0; b < 3; ++b) {
        EXPECT_EQ(m.board(b).read(reg::TIME_PER_SPECTRUM), 100u);
    }
    EXPECT_FALSE(m.handle(read_req(162, 0x21, 0, 1)).answer);
}

TEST(chain_model, nobody_answers_for_a_board_that_is_not_there) {
    ChainModel m(chain_of(2));
    EXPECT_FALSE(m.handle(read_req(2, 1, 0, 1)).answer);
    EXPECT_FALSE(m.handle(write_req(2, 2, reg::ACQ_TIME, {1})).answer);  // just past the end
    // 160 is the broadcast address of a one-board chain, so this two-board chain ignores it.
    EXPECT_FALSE(
        m.handle(write_req(160, 3, reg::ACQ_TIME, {1})).answer);  // another chain's broadcast
    EXPECT_EQ(m.board(1).read(reg::ACQ_TIME), 0u);
    // 159 + 97 does not fit the board byte: long chains have no broadcast.
    EXPECT_FALSE(ChainModel(chain_of(97)).broadcast_address());
    EXPECT_EQ(ChainModel(chain_of(96)).broadcast_address(), 255);
}

TEST(chain_model, only_the_masters_acquisition_control_starts_and_stops) {
    ChainModel m(chain_of(2));
    // A start written to a slave returns no command; only board 0 or the broadcast address
    // controls acquisition.
    EXPECT_EQ(m.handle(write_req(1, 1, reg::ACQ_CONTROL, {1})).command, Board::Command::none);
    EXPECT_EQ(m.handle(write_req(0, 2, reg::ACQ_CONTROL, {1})).command, Board::Command::start);
    EXPECT_EQ(m.handle(write_req(161, 3, reg::ACQ_CONTROL, {2})).command, Board::Command::stop);
    Request reset;
    reset.kind = Request::Kind::reset;
    // A reset request is only flagged for the caller and gets no answer frame.
    const auto out = m.handle(reset);
    EXPECT_TRUE(out.reset);
    EXPECT_FALSE(out.answer);
}

TEST(chain_model, silent_boards_neither_execute_nor_answer) {
    ChainModel m(chain_of(2));
    m.silence = Silence::slaves_only;
    // With slaves silenced, board 0 still answers while board 1 neither answers nor applies
    // writes.
    EXPECT_TRUE(m.handle(read_req(0, 1, 0, 1)).answer);
    EXPECT_FALSE(m.handle(read_req(1, 2, 0, 1)).answer);
    EXPECT_FALSE(m.handle(write_req(1, 3, reg::ACQ_TIME, {9})).answer);
    // The broadcast is applied by board 0 but not by board 1. It goes unanswered because the
    // answering last board is silent.
    EXPECT_FALSE(
        m.handle(write_req(161, 4, reg::ACQ_TIME, {5})).answer);  // the last board is silent
    EXPECT_EQ(m.board(0).read(reg::ACQ_TIME), 5u);
    EXPECT_EQ(m.board(1).read(reg::ACQ_TIME), 0u);
    m.silence = Silence::all_boards;
    EXPECT_FALSE(m.handle(read_req(0, 5, 0, 1)).answer);
    m.silence = Silence::none;
    EXPECT_TRUE(m.handle(read_req(1, 6, 0, 1)).answer);
}

TEST(chain_model, refused_write_is_answered_with_a_read_frame_carrying_the_word) {
    ChainModel m(chain_of(2));
    // Setting write_answer_word refuses every write. The write is not applied and is answered with
    // a read frame carrying that one word, here 0.
    m.write_answer_word = 0;
    const auto out = m.handle(write_req(0, 0x31, reg::ACQ_TIME, {1000}));
    EXPECT_EQ(*out.answer, wire::make_frame(wire::CMD_READ, 0, 0x31, {0}));
    EXPECT_EQ(m.board(0).read(reg::ACQ_TIME), 0u);  // refused, not applied
    m.write_answer_word = 0xDEAD;
    EXPECT_EQ(*m.handle(write_req(161, 0x32, reg::ACQ_TIME, {1})).answer,
              wire::make_frame(wire::CMD_READ, 1, 0x32, {0xDEAD}));
    // Reads are not affected.
    EXPECT_EQ(*m.handle(read_req(0, 0x33, reg::ACQ_TIME, 1)).answer,
              wire::make_frame(wire::CMD_READ, 0, 0x33, {0}));
}

TEST(chain_model, acknowledged_reads_are_answered_with_a_write_frame_without_words) {
    ChainModel m(chain_of(2));
    // With acknowledge_reads set, a read gets an empty write frame instead of its data.
    m.acknowledge_reads = true;
    EXPECT_EQ(*m.handle(read_req(1, 0x41, reg::FW_RELEASE, 1)).answer,
              wire::make_frame(wire::CMD_WRITE, 1, 0x41, {}));
    // Writes are acknowledged and applied as ever.
    EXPECT_EQ(*m.handle(write_req(0, 0x42, reg::ACQ_TIME, {7})).answer,
              wire::make_frame(wire::CMD_WRITE, 0, 0x42, {}));
    EXPECT_EQ(m.board(0).read(reg::ACQ_TIME), 7u);
}

}  // namespace
}  // namespace vxnsim
