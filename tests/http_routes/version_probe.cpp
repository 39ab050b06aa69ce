// A small program that carries a version note, for the file version tests
// to copy and damage.
int main() { return 0; }
