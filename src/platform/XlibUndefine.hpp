// Included last by the files that use Xlib: Xlib's macros with everyday names (Status, None, Bool,
// True, False, Success, ...) would otherwise rewrite any code compiled after them in the same unit.
// No include guard: each such file undoes them again.
#undef Status
#undef None
#undef Bool
#undef True
#undef False
#undef Success
#undef Always
#undef Above
#undef Below
#undef Opposite
#undef CurrentTime
#undef NoValue
#undef DestroyAll
#undef Complex
#undef Convex
