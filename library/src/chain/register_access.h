// What a board object needs of its chain: register reads and writes through
// the chain's connection, and the answer registry the chain's requests are
// matched in (whose closing ends a board's flash wait). The chain implements
// it; a board knows nothing else of the chain, so that the two units do not
// depend on each other.
#pragma once

#include <vector>

class answer_registry;

class register_access {
  public:
    // Unicast board addresses end here; 159 + n is the broadcast address of a
    // chain of n boards.
    static constexpr unsigned short last_unicast_address = 159;

    // Reads `count` registers of `board` from `address`; see the chain.
    virtual std::vector<unsigned int> read(unsigned short address, unsigned short board,
                                           unsigned short count, bool skip_checks) = 0;
    // Writes `words` to `board` from `address` and returns the answer words.
    virtual std::vector<unsigned int> write(unsigned short address, unsigned short board,
                                            const std::vector<unsigned int>& words,
                                            bool skip_checks) = 0;
    virtual answer_registry& answers() const = 0;

  protected:
    register_access() = default;
    ~register_access() = default;
    register_access(const register_access&) = default;
    register_access& operator=(const register_access&) = default;
};
