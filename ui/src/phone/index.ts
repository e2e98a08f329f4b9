// The page's phone-mode store, over the bridge and the local mirror (kept without the
// password: the backend keeps it and answers only whether one is set).
import { callFeature } from '../bridge';
import { settings } from '../storage/settings';
import { PHONE_DEFAULTS, mergePhone, type PhoneSettings } from './settings';
import { createPhoneProxyStore, phoneWrappers, type PhoneMirror } from './store';

export * from './settings';
export * from './store';

let legacyTaken = false;

export const phoneMirror: PhoneMirror = {
  read(): PhoneSettings {
    const { settings: s, legacyPassword: pw } = settings.phoneProxy();
    const base = mergePhone(s, PHONE_DEFAULTS);
    // An older installation's clear password is the fallback once, at the first read.
    if (legacyTaken || pw === undefined) return base;
    legacyTaken = true;
    return { ...base, password: pw };
  },
  write(s) {
    settings.setPhoneProxy(s);
  },
};

export const phone = phoneWrappers(callFeature, phoneMirror);
export const PhoneProxyStore = createPhoneProxyStore(phone, phoneMirror);
