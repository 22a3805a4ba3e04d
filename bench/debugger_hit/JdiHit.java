import com.sun.jdi.AbsentInformationException;
import com.sun.jdi.Bootstrap;
import com.sun.jdi.Location;
import com.sun.jdi.ReferenceType;
import com.sun.jdi.StackFrame;
import com.sun.jdi.VMDisconnectedException;
import com.sun.jdi.VirtualMachine;
import com.sun.jdi.connect.Connector;
import com.sun.jdi.connect.ListeningConnector;
import com.sun.jdi.event.BreakpointEvent;
import com.sun.jdi.event.ClassPrepareEvent;
import com.sun.jdi.event.Event;
import com.sun.jdi.event.EventSet;
import com.sun.jdi.event.VMDisconnectEvent;
import com.sun.jdi.request.BreakpointRequest;
import com.sun.jdi.request.ClassPrepareRequest;
import com.sun.jdi.request.EventRequest;
import com.sun.jdi.request.EventRequestManager;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Map;

/**
 * The JDWP side of the debugger hit bench: a debugger client that listens on a loopback port for
 * the program, sets a breakpoint on one line of com.vornel.bench.HitLoop when the class is
 * prepared, and then writes the ready file. With "none" the breakpoint suspends nothing; with
 * "snapshot" it suspends the hitting thread, which the client resumes after reading every frame's
 * location and visible variables.
 *
 * <p>Arguments: port, line, "none" or "snapshot", ready file, listening file (written once the
 * client listens).
 */
public final class JdiHit {
  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    int line = Integer.parseInt(args[1]);
    boolean snapshot = args[2].equals("snapshot");
    ListeningConnector connector = null;
    for (ListeningConnector c : Bootstrap.virtualMachineManager().listeningConnectors()) {
      if (c.name().equals("com.sun.jdi.SocketListen")) {
        connector = c;
      }
    }
    Map<String, Connector.Argument> arguments = connector.defaultArguments();
    arguments.get("port").setValue(String.valueOf(port));
    arguments.get("localAddress").setValue("127.0.0.1");
    connector.startListening(arguments);
    Files.write(Paths.get(args[4]), new byte[0]);
    VirtualMachine vm = connector.accept(arguments);
    connector.stopListening(arguments);

    EventRequestManager requests = vm.eventRequestManager();
    ClassPrepareRequest prepare = requests.createClassPrepareRequest();
    prepare.addClassFilter("com.vornel.bench.HitLoop");
    prepare.setSuspendPolicy(EventRequest.SUSPEND_EVENT_THREAD);
    prepare.enable();
    vm.resume();
    long hits = 0;
    boolean connected = true;
    while (connected) {
      EventSet set;
      try {
        set = vm.eventQueue().remove();
      } catch (VMDisconnectedException e) {
        break;
      }
      for (Event event : set) {
        if (event instanceof ClassPrepareEvent) {
          ReferenceType type = ((ClassPrepareEvent) event).referenceType();
          Location location = type.locationsOfLine(line).get(0);
          BreakpointRequest breakpoint = requests.createBreakpointRequest(location);
          breakpoint.setSuspendPolicy(
              snapshot ? EventRequest.SUSPEND_EVENT_THREAD : EventRequest.SUSPEND_NONE);
          breakpoint.enable();
          Files.write(Paths.get(args[3]), new byte[0]);
        } else if (event instanceof BreakpointEvent) {
          hits++;
          if (snapshot) {
            for (StackFrame frame : ((BreakpointEvent) event).thread().frames()) {
              frame.location();
              try {
                frame.getValues(frame.visibleVariables());
              } catch (AbsentInformationException e) {
                // a frame of a class without local variable tables
              }
            }
          }
        } else if (event instanceof VMDisconnectEvent) {
          connected = false;
        }
      }
      try {
        set.resume();
      } catch (VMDisconnectedException e) {
        break;
      }
    }
    System.out.println("jdwp hits " + hits);
  }

  private JdiHit() {}
}
