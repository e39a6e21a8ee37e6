// A test double of the link check's tiny tree: no camera program may link it.
int fake() { return 2; }
