// The camera program of the link check's tiny tree (device_link_check_test.sh).
int main() { return 0; }
