// Shipping code of the link check's tiny tree.
int shipping() { return 1; }
