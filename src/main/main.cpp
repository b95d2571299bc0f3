// Entry point of the desktop shell.
int main() { return 0; }
