/**
 * A handler's result that already is what the bridge delivers (parsed from the shell's own
 * JSON text), so the host passes it on as it is: copying megabytes of rows through JSON
 * once more would only make the pages look slower here than in the shell.
 */
export class BridgeValue {
  constructor(readonly value: unknown) {}
}
