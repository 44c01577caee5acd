/*
 * Simulates a NOR flash whose sectors get storage only when first written: a sector without
 * storage reads as erased (0xFF). The size is rounded up to whole sectors, with at least one, and
 * byte_at, load and execute wrap every address modulo that size. execute decodes a 32-bit command
 * word with the opcode in the top 8 bits and the address in the low 24. Erasing and programming
 * need a write_enable first and clear it again on success. load writes bytes as given, without the
 * write-enable or bit-clearing rules, and read copies out a span clipped at the end.
 */
#include "vxnsim/nor_flash.h"

#include <algorithm>

#include "vxn/wire.h"

namespace vxnsim {

// Rounds up to whole sectors: a size of 0 gives one sector, and one byte past a sector gives two.
NorFlash::NorFlash(uint32_t size)
    : size_(std::max(sector_size, (size + sector_size - 1) / sector_size * sector_size)),
      sectors_(size_ / sector_size) {}

// Wraps rather than failing, so read_word at the last bytes continues at address 0.
uint8_t NorFlash::byte_at(uint32_t address) const {
    address %= size_;
    const auto& sector = sectors_[address / sector_size];
    return sector ? (*sector)[address % sector_size] : 0xFF;
}

// Overwrites bytes outright rather than ANDing them, and wraps past the end to offset 0.
void NorFlash::load(uint32_t offset, const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t at = static_cast<uint32_t>((offset + i) % size_);
        writable_sector(at)[at % sector_size] = bytes[i];
    }
}

// A null sector means erased; new storage is filled with 0xFF so its untouched bytes still read
// erased.
NorFlash::Sector& NorFlash::writable_sector(uint32_t address) {
    auto& sector = sectors_[(address % size_) / sector_size];
    if (!sector) {
        sector = std::make_unique<Sector>();
        sector->fill(0xFF);
    }
    return *sector;
}

bool NorFlash::execute(uint32_t command, const uint32_t* data, std::size_t count) {
    using op = vxn::wire::flash_opcode;
    // Only the low 24 bits address the part, then wrapped to its size.
    const uint32_t address = (command & 0xFFFFFF) % size_;
    switch (static_cast<op>(command >> 24)) {
        case op::write_enable:
            write_enabled_ = true;
            return true;
        case op::write_disable:
            write_enabled_ = false;
            return true;
        case op::sector_erase:
            if (!write_enabled_) {
                return false;
            }
            // Freeing the sector's storage is the erase: byte_at and read report 0xFF for it
            // afterwards.
            sectors_[address / sector_size].reset();
            write_enabled_ = false;
            return true;
        case op::page_program: {
            if (!write_enabled_) {
                return false;
            }
            // Like the real part, the address wraps inside its page and a
            // page takes at most 256 bytes; programming only clears bits.
            const uint32_t page = address & ~(page_size - 1);
            Sector& sector = writable_sector(page);
            // At most 4 bytes per data word and at most one page: with count 3, 12 bytes are
            // programmed.
            const std::size_t bytes = std::min<std::size_t>(4 * count, page_size);
            for (std::size_t i = 0; i < bytes; ++i) {
                // Bytes come from each word most significant first: i = 5 takes bits 23..16 of
                // data[1].
                const uint8_t value = static_cast<uint8_t>(data[i / 4] >> (8 * (3 - i % 4)));
                // Wraps inside the page: with page_size 256, a start 250 into the page and i = 10
                // lands at page + 4.
                const uint32_t at = page + ((address + i) & (page_size - 1));
                // ANDing only clears bits; setting them again needs a sector_erase.
                sector[at % sector_size] &= value;
            }
            write_enabled_ = false;
            return true;
        }
        case op::read_word:
            // Assembles the word big-endian into data_register_, leaving the flash unchanged.
            data_register_ = (uint32_t{byte_at(address)} << 24) |
                             (uint32_t{byte_at(address + 1)} << 16) |
                             (uint32_t{byte_at(address + 2)} << 8) | byte_at(address + 3);
            return true;
        // Unknown opcodes change no state, not even write_enabled_.
        default:
            return false;
    }
}

// Unlike byte_at this does not wrap: an offset past the end gives an empty result and the length
// is clipped to the end.
std::vector<uint8_t> NorFlash::read(uint32_t offset, uint32_t length) const {
    std::vector<uint8_t> out;
    if (offset >= size_) {
        return out;
    }
    length = std::min(length, size_ - offset);
    out.reserve(length);
    while (length > 0) {
        const uint32_t in_sector = offset % sector_size;
        // Copies at most to the sector's end per step so each chunk comes from a single sector.
        const uint32_t n = std::min(length, sector_size - in_sector);
        const auto& sector = sectors_[offset / sector_size];
        if (sector) {
            out.insert(out.end(), sector->begin() + in_sector, sector->begin() + in_sector + n);
        } else {
            out.insert(out.end(), n, 0xFF);
        }
        offset += n;
        length -= n;
    }
    return out;
}

}  // namespace vxnsim
