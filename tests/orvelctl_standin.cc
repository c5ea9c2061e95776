// A stand-in for the archive controller, driven by its environment.
int main() { return 0; }
