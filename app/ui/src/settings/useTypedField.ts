import { useEffect, useRef, useState } from "react";

/**
 * A text field that keeps what is typed and shows the stored value again whenever it
 * changes, except when the change is the field's own save (typing 500 where 120 is the
 * most keeps showing 500).
 */
export function useTypedField(stored: string): [text: string, setText: (text: string) => void, saving: (value: string) => void] {
  const [text, setText] = useState(stored);
  const own = useRef<string | null>(null);
  useEffect(() => {
    if (own.current === stored) return;
    own.current = null;
    setText(stored);
  }, [stored]);
  return [text, setText, (value) => void (own.current = value)];
}
