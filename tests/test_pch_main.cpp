// Carries the precompiled GoogleTest header that the test programs share; it
// runs no test of its own.
int main() {
    return 0;
}
