package com.vornel.zuvotest.safecall;

// Inherits toString from java.lang.Object.
public class Plain {}
