import { afterEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { Toasts, toast } from '../components/Toasts';
import { TICKET_FIELDS_KEY, TICKET_FIELDS_MAX_AGE_MS, issueTypes, loadTicketFields } from './ticketFields';
import { SupportForm, resetSupportFormDefaults, ticketRequest } from './SupportForm';

const FIELDS = [
  { id: 1, title: 'Empty', options: [] },
  { id: 360, title: 'Type', options: [{ name: 'Recording problem', value: 'recording' }, { name: null, value: 'other' }] },
];

afterEach(() => {
  bridge().reset();
  localStorage.clear();
  resetSupportFormDefaults();
  act(() => { for (const t of toast.all()) toast.close(t.id); });
});
const flush = () => act(async () => { for (let i = 0; i < 5; ++i) await Promise.resolve(); });
const fetches = () => bridge().calls.filter((c) => c.cmd === 'cmd_get_ticket_fields').length;

describe('the ticket fields', () => {
  it('are fetched when the cache is empty or older than a day, and a failed fetch keeps the cache', async () => {
    bridge().handle('cmd_get_ticket_fields', () => FIELDS);
    expect(await loadTicketFields(1000)).toEqual(FIELDS);
    expect(JSON.parse(localStorage.getItem(TICKET_FIELDS_KEY)!)).toEqual({ fields: FIELDS, fetchedAt: 1000 });
    await loadTicketFields(1000 + TICKET_FIELDS_MAX_AGE_MS);
    expect(fetches()).toBe(1);
    bridge().handle('cmd_get_ticket_fields', () => { throw 'API error: 500'; });
    expect(await loadTicketFields(1001 + TICKET_FIELDS_MAX_AGE_MS)).toEqual(FIELDS);
    expect(fetches()).toBe(2);
    localStorage.clear();
    expect(await loadTicketFields(0)).toEqual([]);
  });

  it('give the issue types of the first field with options', () => {
    expect(issueTypes(FIELDS)).toEqual({ fieldId: 360, options: [{ label: 'Recording problem', value: 'recording' }, { label: '', value: 'other' }] });
    expect(issueTypes([{ id: 1 }])).toEqual({ fieldId: null, options: [] });
  });

  it('make the ticket subject, custom field and tags', () => {
    const types = issueTypes(FIELDS);
    expect(ticketRequest(types, 'recording', '  it froze  ', false)).toEqual({
      subject: 'Desktop Report | Recording problem', description: 'it froze',
      customFields: [{ id: 360, value: 'recording' }], tags: ['desktop_app', 'no_follow'] });
    expect(ticketRequest(types, 'other', 'x', true).subject).toBe('Desktop Report | other');
    expect(ticketRequest({ fieldId: null, options: [] }, '', 'x', true)).toEqual({
      subject: 'Desktop Report | Issue Report', description: 'x', tags: ['desktop_app'] });
  });
});

describe('the support form', () => {
  function open() {
    const view = render(<><SupportForm open onClose={() => {}} /><Toasts /></>);
    return { view, text: screen.getByPlaceholderText("Describe the issue you're experiencing...") as HTMLTextAreaElement,
             submit: screen.getByText('Submit Report') as HTMLButtonElement };
  }

  it('submits only a trimmed description of 5 to 15,000 characters and refuses more input', async () => {
    bridge().handle('cmd_get_ticket_fields', () => FIELDS);
    const { text, submit } = open();
    await flush();
    fireEvent.change(text, { target: { value: 'abcd ' } });
    expect(submit.disabled).toBe(true);
    expect(screen.getByText('4 / 15,000 characters (minimum 5)')).toBeTruthy();
    expect(text.getAttribute('aria-invalid')).toBe('false');
    fireEvent.change(text, { target: { value: 'abcde' } });
    expect(submit.disabled).toBe(false);
    fireEvent.change(text, { target: { value: 'abc' } });
    expect(text.getAttribute('aria-invalid')).toBe('true');
    const full = 'x'.repeat(15_000);
    fireEvent.change(text, { target: { value: full } });
    fireEvent.change(text, { target: { value: full + 'y' } });
    expect(text.value).toBe(full);
    expect(screen.getByText('15,000 / 15,000 characters (minimum 5)')).toBeTruthy();
  });

  it('sends the ticket, shows the thanks, and the follow-up box starts checked after a close', async () => {
    bridge().handle('cmd_get_ticket_fields', () => FIELDS);
    bridge().handle('cmd_submit_support_ticket', () => { throw 'API error: 502'; });
    const { view, text, submit } = open();
    await flush();
    const box = screen.getByLabelText('Request a follow-up from our support team') as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'recording' } });
    fireEvent.change(text, { target: { value: ' The recording stopped ' } });
    fireEvent.click(submit);
    await flush();
    expect(screen.getByText('Failed to submit report. Please try again.')).toBeTruthy();
    bridge().handle('cmd_submit_support_ticket', () => null);
    fireEvent.click(submit);
    await flush();
    expect(screen.getByText('Issue Reported')).toBeTruthy();
    const sent = bridge().calls.filter((c) => c.cmd === 'cmd_submit_support_ticket').map((c) => c.args);
    expect(sent[1]).toEqual({ subject: 'Desktop Report | Recording problem', description: 'The recording stopped',
                              customFields: [{ id: 360, value: 'recording' }], tags: ['desktop_app', 'no_follow'] });
    fireEvent.click(screen.getByText('Close'));
    view.unmount();
    open();
    expect((screen.getByLabelText('Request a follow-up from our support team') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByPlaceholderText("Describe the issue you're experiencing...") as HTMLTextAreaElement).value).toBe('');
  });
});
