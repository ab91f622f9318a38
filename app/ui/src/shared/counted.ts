// A number with its noun, in the singular for exactly one: "1 meeting", "2 meetings", "0 meetings".
export const counted = (count: number, one: string, many = `${one}s`): string => `${count} ${count === 1 ? one : many}`;
