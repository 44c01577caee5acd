/*
 * Keeps each thread's give-up test and its sticky answer in thread-local state. A scope saves the
 * outer pair and installs its own, should_give_up asks the test until it first says yes, and
 * give_up_point turns that into call_interrupted.
 */
#include "interruption.h"

namespace vxn {

namespace {

// The calling thread's test and whether it said give up in its scope.
struct thread_state {
    give_up_test test = nullptr;
    bool given_up = false;
};
thread_local thread_state state;

}  // namespace

give_up_scope::give_up_scope(give_up_test test)
    : outer_test_(state.test), outer_given_up_(state.given_up) {
    state.test = test;
    state.given_up = false;
}

give_up_scope::~give_up_scope() {
    state.test = outer_test_;
    // Restoring the outer flag too keeps an inner give-up from ending the enclosing call.
    state.given_up = outer_given_up_;
}

bool give_up_scope::given_up() const {
    return state.given_up;
}

bool should_give_up() {
    if (state.test == nullptr)
        return false;
    if (!state.given_up && state.test())
        state.given_up = true;
    return state.given_up;
}

const char* call_interrupted::what() const noexcept {
    return "the caller gave up waiting";
}

void give_up_point() {
    if (should_give_up())
        throw call_interrupted();
}

}  // namespace vxn
