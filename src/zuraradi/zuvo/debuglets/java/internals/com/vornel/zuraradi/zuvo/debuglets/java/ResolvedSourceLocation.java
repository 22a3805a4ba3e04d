package com.vornel.zuraradi.zuvo.debuglets.java;

/**
 * Where a breakpoint's source line lands in the application's code: the class (JNI signature), the
 * method and its descriptor, and the line with code that the breakpoint is set at; or, when the
 * line could not be resolved, only the error message.
 */
public final class ResolvedSourceLocation {
  private final FormatMessage errorMessage;
  private final String classSignature;
  private final String methodName;
  private final String methodDescriptor;
  private final int adjustedLineNumber;

  /** A resolved location. */
  public ResolvedSourceLocation(
      String classSignature, String methodName, String methodDescriptor, int adjustedLineNumber) {
    this.errorMessage = null;
    this.classSignature = classSignature;
    this.methodName = methodName;
    this.methodDescriptor = methodDescriptor;
    this.adjustedLineNumber = adjustedLineNumber;
  }

  /** A location that could not be resolved. */
  public ResolvedSourceLocation(FormatMessage errorMessage) {
    this.errorMessage = errorMessage;
    this.classSignature = null;
    this.methodName = null;
    this.methodDescriptor = null;
    this.adjustedLineNumber = -1;
  }

  /** Null when the location was resolved. */
  public FormatMessage getErrorMessage() {
    return errorMessage;
  }

  public String getClassSignature() {
    return classSignature;
  }

  public String getMethodName() {
    return methodName;
  }

  public String getMethodDescriptor() {
    return methodDescriptor;
  }

  public int getAdjustedLineNumber() {
    return adjustedLineNumber;
  }
}
