// The service executable's entry.
int main() { return 0; }
