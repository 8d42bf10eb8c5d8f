// The program of the whole-layer link checks: a layer's library linked whole
// with only the layers below it must leave no symbol unresolved.
int main() {
    return 0;
}
