// Placeholder entry: replaced by the relay run.
int main() { return 1; }
