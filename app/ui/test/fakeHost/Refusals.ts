// The shell's refusal texts (app/capabilities/Refusals.cpp).
export const Refusals = {
  notAllowed: (command: string, window: string) => `command ${command} not allowed for window ${window}`,
  notFound: (command: string) => `command ${command} not found`,
  forbiddenPath: (path: string) => `forbidden path: ${path}`,
  forbiddenUrl: (url: string) => `forbidden URL: ${url}`,
  forbiddenProgram: (name: string) => `forbidden program: ${name}`,
  forbiddenArguments: (name: string) => `forbidden arguments for ${name}`,
  invalidArgument: (argument: string, command: string, reason: string) =>
    `invalid argument ${argument} for command ${command}: ${reason}`,
  cutShort: "holds a NUL character, where the system would cut it short",
};
