package com.vornel.msg;

// A message that inherits its toString.
public class TestMessage extends AbstractMessage {}
