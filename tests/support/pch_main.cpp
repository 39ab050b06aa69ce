// Carries the test programs' precompiled header (see tests/CMakeLists.txt).
int main() { return 0; }
