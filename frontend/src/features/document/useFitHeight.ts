import { useLayoutEffect, type RefObject } from "react";

// Sets a text area's height to fit its text after every change; the
// stylesheet's minimum and maximum heights bound it.
export function useFitHeight(ref: RefObject<HTMLTextAreaElement | null>, value: string): void {
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight}px`;
  }, [ref, value]);
}
