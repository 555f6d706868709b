// Entry point of zorn-bootstrapper.
int main(int argc, char** argv) { return 0; }
