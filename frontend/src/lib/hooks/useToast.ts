import { useCallback, useEffect, useRef, useState } from "react";
import type { Message } from "../i18n/message";

export type ToastType = "success" | "error";

// A message of the text table is drawn in the language shown now; a finished
// text stays as it is.
export interface Toast {
  id: number;
  message: string | Message;
  type: ToastType;
}

export const TOAST_MS = 3_500;

export type ShowToast = (message: string | Message, type?: ToastType) => void;

// One toast at a time; a new one replaces the current one and restarts the time.
export function useToast(): { toast: Toast | null; showToast: ShowToast } {
  const [toast, setToast] = useState<Toast | null>(null);
  const nextId = useRef(1);
  const showToast = useCallback<ShowToast>((message, type = "success") => {
    setToast({ id: nextId.current++, message, type });
  }, []);
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  return { toast, showToast };
}
