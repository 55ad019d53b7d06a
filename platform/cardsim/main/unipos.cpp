// The simulated "UNIPOS" bank card program (built in a later step).
int main() { return 0; }
